#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace resolver {

// A name server as configured, ready to connect to. `text` is how error
// messages name it: 127.0.0.53:53 or [::1]:53.
struct NameServer {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    std::string text;
};

struct ResolvConf {
    std::vector<NameServer> servers;
    std::vector<std::string> search;  // search domains, without trailing dots
    int ndots = 1;
    int timeoutSeconds = 5;
    int attempts = 2;
    bool rotate = false;
    bool singleRequest = false;
    bool useVc = false;
    bool edns0 = false;
    bool noAaaa = false;
};

inline constexpr size_t maxNameServers = 3;
inline constexpr int maxNdots = 15;

// Pure: the resolver configuration from the text of resolv.conf. `hostName`
// is the machine's host name, whose domain part is the search list when the
// text names none. An empty text gives the defaults.
ResolvConf parseResolvConf(std::string_view text, std::string_view hostName);

// Parses a name server literal (IPv4, or IPv6 with an optional %zone) with
// the given port. Returns false if it is no address.
bool makeNameServer(std::string_view literal, uint16_t port, NameServer& out);

// Names from the hosts file, lower case and without trailing dot, with the
// addresses listed for them in file order.
struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using HostsTable =
    std::unordered_map<std::string, std::vector<std::string>, TransparentHash, std::equal_to<>>;

// Pure: the hosts table from the text of a hosts file.
HostsTable parseHosts(std::string_view text);

enum class Source { files, dns };

// Pure: the order of sources from the hosts: line of nsswitch.conf; a text
// without such a line gives files, then dns.
std::vector<Source> parseNsswitch(std::string_view text);

// Everything a lookup consults, read once when the run starts and shared,
// read-only, by every request.
struct SystemConfig {
    ResolvConf resolv;
    HostsTable hosts;
    std::vector<Source> sources{Source::files, Source::dns};
};

struct ConfigPaths {
    std::string resolvConf = "/etc/resolv.conf";
    std::string hosts = "/etc/hosts";
    std::string nsswitch = "/etc/nsswitch.conf";
};

// Reads the three files; a missing or unreadable file counts as empty.
SystemConfig loadSystemConfig(const ConfigPaths& paths = {});

}  // namespace resolver

#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
    // "nameserver" lines whose address is none, and whether the servers are
    // the defaults for want of any other: where lines were given but none
    // could be used, a run must say so.
    int unusableServerLines = 0;
    bool serversDefaulted = false;
};

inline constexpr size_t maxNameServers = 3;
inline constexpr int maxNdots = 15;

// The environment variables of resolv.conf(5), as found (absent: nullopt).
// They belong to the system's resolver configuration, not to this program.
struct ResolverEnvironment {
    std::optional<std::string_view> localDomain;  // LOCALDOMAIN: replaces the search list
    std::optional<std::string_view> resOptions;   // RES_OPTIONS: options after the file's
};

// Pure: the resolver configuration from the text of resolv.conf and the
// environment. `hostName` is the machine's host name, whose domain part is
// the search list when neither names one. An empty text gives the defaults.
ResolvConf parseResolvConf(std::string_view text, std::string_view hostName, const ResolverEnvironment& env = {});

// A name server from a literal (IPv4, or IPv6 with an optional %zone) and
// a port; nullopt if it is no address.
std::optional<NameServer> makeNameServer(std::string_view literal, uint16_t port);

// The names of the hosts file (names and aliases of its lines whose
// address is a literal), lower case and without trailing dot: the lookup
// only asks whether a name is there.
struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using HostsTable = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

// Pure: the hosts table from the text of a hosts file.
HostsTable parseHosts(std::string_view text);

// True if `name` is in the table: looked up as parseHosts keys it, without
// a trailing dot and in ASCII lower case. Allocates nothing.
bool hostsContain(const HostsTable& hosts, std::string_view name);

enum class Source { files, dns };

// What consulting a source came to, in the terms of nsswitch.conf's
// [STATUS=ACTION] items.
enum class SourceStatus : uint8_t { success, notFound, unavail, tryAgain };
inline constexpr size_t sourceStatusCount = 4;

enum class Action : uint8_t { continueLookup, returnResult };

// Without a bracket, a success ends the lookup and anything else goes on
// to the next source.
inline constexpr std::array<Action, sourceStatusCount> defaultActions{Action::returnResult, Action::continueLookup,
                                                                      Action::continueLookup, Action::continueLookup};

// One source of the hosts: line with the actions that follow it.
struct SourceStep {
    Source source;
    std::array<Action, sourceStatusCount> actions = defaultActions;

    SourceStep(Source s) : source(s) {}  // NOLINT: a bare source is a step with the default actions
    SourceStep(Source s, std::array<Action, sourceStatusCount> a) : source(s), actions(a) {}
    Action after(SourceStatus status) const { return actions[static_cast<size_t>(status)]; }
    bool operator==(const SourceStep&) const = default;
};

// Pure: the sources and their actions from the hosts: line of
// nsswitch.conf; a text without such a line gives files, then dns. Sources
// other than files and dns are left out with their actions; an action item
// that cannot be read ends the line there, as the system's own parser does.
std::vector<SourceStep> parseNsswitch(std::string_view text);

// Everything a lookup consults, read once when the run starts and shared,
// read-only, by every request.
struct SystemConfig {
    ResolvConf resolv;
    HostsTable hosts;
    bool hostsReadable = true;  // false: the hosts file is missing or unreadable
    std::vector<SourceStep> sources{Source::files, Source::dns};
    // Files that were there but could not be taken as configuration (not a
    // regular file, or over the cap), one line each for standard error.
    std::vector<std::string> warnings;
};

// The most a configuration file is read to: far above any real one (a
// hosts file of 200,000 lines is about 10 MB).
inline constexpr size_t maxConfigFileBytes = size_t{64} << 20;

struct ConfigPaths {
    std::string resolvConf = "/etc/resolv.conf";
    std::string hosts = "/etc/hosts";
    std::string nsswitch = "/etc/nsswitch.conf";
};

// Reads the three files and the resolver's environment variables; a
// missing or unreadable file counts as empty, and so does one that is not
// a regular file or is larger than maxConfigFileBytes (with a warning).
SystemConfig loadSystemConfig(const ConfigPaths& paths = {});

}  // namespace resolver

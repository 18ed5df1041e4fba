#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// The resolver libraries whose lookups resolvload makes (flavour.hpp):
// glibc's, musl's (and musl 1.2.3's, Debian 12's, which never uses TCP),
// and Go's own, which differ in how they read the same files as in how
// they ask.
enum class Flavour : uint8_t { glibc, musl, go, musl123 };
inline constexpr size_t flavourCount = 4;

// What of resolv.conf and its environment a flavour reads.
struct ConfigReading {
    // resolv.conf(5)'s options beyond ndots, timeout and attempts.
    enum Option : unsigned {
        rotate = 1u << 0,
        singleRequest = 1u << 1,
        useVc = 1u << 2,
        edns0 = 1u << 3,
        noAaaa = 1u << 4
    };
    unsigned options = rotate | singleRequest | useVc | edns0 | noAaaa;
    bool environment = true;     // LOCALDOMAIN and RES_OPTIONS
    bool hostNameDomain = true;  // no search line: the host name's domain
    bool nsswitch = true;        // the hosts: line's order and actions; else files, then dns
    int maxTimeout = 30;
    int maxAttempts = 5;
    // No usable nameserver line: 127.0.0.1 and ::1, or 127.0.0.1 alone.
    bool ipv6LoopbackDefault = true;
};

// The environment variables of resolv.conf(5), as found (absent: nullopt).
// They belong to the system's resolver configuration, not to this program.
struct ResolverEnvironment {
    std::optional<std::string_view> localDomain;  // LOCALDOMAIN: replaces the search list
    std::optional<std::string_view> resOptions;   // RES_OPTIONS: options after the file's
};

// Pure: the resolver configuration from the text of resolv.conf and the
// environment. `hostName` is the machine's host name, whose domain part is
// the search list when neither names one. An empty text gives the defaults.
// What is not read is left at its default.
ResolvConf parseResolvConf(std::string_view text, std::string_view hostName, const ResolverEnvironment& env = {},
                           const ConfigReading& reading = {});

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
    ResolvConf resolv;  // as glibc reads it
    HostsTable hosts;
    bool hostsReadable = true;  // false: the hosts file is missing or unreadable
    std::vector<SourceStep> sources{Source::files, Source::dns};
    // The same files as musl and Go read them: their resolv.conf and sources.
    struct Reading {
        ResolvConf resolv;
        std::vector<SourceStep> sources{Source::files, Source::dns};
    };
    std::array<Reading, flavourCount - 1> otherReadings;

    const ResolvConf& resolvOf(Flavour flavour) const {
        return flavour == Flavour::glibc ? resolv : otherReadings[static_cast<size_t>(flavour) - 1].resolv;
    }
    const std::vector<SourceStep>& sourcesOf(Flavour flavour) const {
        return flavour == Flavour::glibc ? sources : otherReadings[static_cast<size_t>(flavour) - 1].sources;
    }
    // Sets every flavour's reading to glibc's, for a configuration made by hand.
    void readAlikeByAll() {
        for (Reading& reading : otherReadings) reading = {resolv, sources};
    }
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

// Reads the three files and the resolver's environment variables, once,
// and takes them as glibc reads them and as `others` (musl's reading, Go's)
// say; a missing or unreadable file counts as empty, and so does one that
// is not a regular file or is larger than maxConfigFileBytes (with a
// warning). flavour.hpp's loadSystemConfig(paths) passes the flavours'.
SystemConfig loadSystemConfig(const ConfigPaths& paths, std::span<const ConfigReading, flavourCount - 1> others);

}  // namespace resolver

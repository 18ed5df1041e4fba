#include "resolver/flavour.hpp"

#include <array>

namespace resolver {
namespace {

using Rules = FlavourRules;

// glibc 2.36's getaddrinfo, as Debian 12 ships it: resolv.conf(5) and
// nsswitch.conf(5) read whole, the servers asked in turn with A and AAAA
// together on one socket, either family's answer enough.
constexpr Rules glibc{
    .flavour = Flavour::glibc,
    .name = "glibc",
    .asking = Rules::Asking::inTurn,
    .pair = Rules::Pair::oneSocket,
    .judging = Rules::Judging::eitherAnswers,
    .search = Rules::Search::bothWays,
    .walkEnds = Rules::WalkEnds::atAddresses,
    .alwaysEdns0 = false,
    .truncatedOverTcp = true,
    .reads = {},
};

// musl 1.2.4 and later, as current Alpine releases ship it. It reads
// only resolv.conf's nameserver, search, domain and options ndots:,
// timeout: (up to 60) and attempts: (up to 10) lines, no environment,
// no nsswitch.conf (the hosts file, then DNS), and no host name's domain;
// with no nameserver, 127.0.0.1 alone.
constexpr Rules musl{
    .flavour = Flavour::musl,
    .name = "musl",
    .asking = Rules::Asking::allAtOnce,
    .pair = Rules::Pair::oneSocket,
    .judging = Rules::Judging::allMustAnswer,
    .search = Rules::Search::belowNdotsOnly,
    .walkEnds = Rules::WalkEnds::atAnyButNxdomain,
    .alwaysEdns0 = false,
    .truncatedOverTcp = true,
    .reads = {.options = 0,
              .environment = false,
              .hostNameDomain = false,
              .nsswitch = false,
              .maxTimeout = 60,
              .maxAttempts = 10,
              .ipv6LoopbackDefault = false},
};

// musl 1.2.3 (Debian 12's musl-tools, Alpine 3.17 and before): as later
// musl but for a truncated reply, which it takes as it is.
constexpr Rules musl123 = [] {
    Rules rules = musl;
    rules.flavour = Flavour::musl123;
    rules.name = "musl-1.2.3";
    rules.truncatedOverTcp = false;
    return rules;
}();

// Go's own resolver (Go 1.19, Debian 12's golang-go, built with
// CGO_ENABLED=0): each query its own exchanges on sockets of its own, A
// and AAAA side by side, every query with EDNS0. It reads rotate,
// single-request and use-vc but not edns0 (it always sends one) or
// no-aaaa, no environment, and it consults the hosts file before DNS
// whatever nsswitch.conf says.
constexpr Rules go{
    .flavour = Flavour::go,
    .name = "go",
    .asking = Rules::Asking::inTurn,
    .pair = Rules::Pair::ownSockets,
    .judging = Rules::Judging::eitherAnswers,
    .search = Rules::Search::bothWays,
    .walkEnds = Rules::WalkEnds::atAddresses,
    .alwaysEdns0 = true,
    .truncatedOverTcp = true,
    .reads = {.options = ConfigReading::rotate | ConfigReading::singleRequest | ConfigReading::useVc,
              .environment = false,
              .nsswitch = false},
};

constexpr std::array<const Rules*, flavourCount> all{&glibc, &musl, &go, &musl123};

}  // namespace

const FlavourRules& rulesOf(Flavour flavour) { return *all[static_cast<size_t>(flavour)]; }

std::string_view flavourName(Flavour flavour) { return rulesOf(flavour).name; }

std::optional<Flavour> flavourNamed(std::string_view name) {
    for (const Rules* rules : all)
        if (rules->name == name) return rules->flavour;
    return std::nullopt;
}

SystemConfig loadSystemConfig(const ConfigPaths& paths) {
    const std::array<ConfigReading, flavourCount - 1> others{musl.reads, go.reads, musl123.reads};
    return loadSystemConfig(paths, others);
}

}  // namespace resolver

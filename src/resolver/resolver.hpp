#pragma once
#include <string>
#include <string_view>

#include "resolver/config.hpp"
#include "resolver/exchange.hpp"
#include "resolver/flavour.hpp"
#include "resolver/local.hpp"

namespace resolver {

// How a lookup ended: when it failed, the server its error names (none
// for a failure before any query) and why. Its line is lookupError(host,
// server, fault.describe()).
// For a run record: the query messages it sent and the candidate names it
// asked DNS for.
struct LookupResult {
    bool ok = false;
    const NameServer* server = nullptr;
    Fault fault;
    // "no such host" because a server said the name does not exist
    // (NXDOMAIN), rather than that it has no address of the types asked.
    bool nameError = false;
    int queries = 0;
    int names = 0;
};

// A stub resolver for one request, resolving as the library of `flavour`
// does. It reads the shared configuration, as that library reads it, and
// sends its own queries; nothing it learns outlives it, so two requests for
// the same name never share a query or an answer.
class Resolver {
public:
    Resolver(const SystemConfig& config, NetContext& net, Flavour flavour = Flavour::glibc)
        : config_(config), net_(net), rules_(rulesOf(flavour)), resolv_(config.resolvOf(flavour)) {}

    // All addresses of `host`, IPv4 and IPv6 alike, through the sources in
    // their configured order. Succeeds when at least one address is found.
    Task<LookupResult> lookupHost(std::string_view host);

private:
    // What asking DNS came to: the status it gives dns as a source, for
    // the actions, and when it found no address, the server and the fault
    // the error line names.
    struct DnsResult {
        SourceStatus status = SourceStatus::notFound;
        const NameServer* server = nullptr;
        Fault fault{Fault::Kind::noSuchHost, 0};
        bool nameError = false;
    };

    // The candidate walk so far: the result it would end with, and whether
    // the name as given has failed.
    struct Walk {
        DnsResult result;
        bool asGivenFailed = false;
    };
    // Takes a candidate's result into `walk`; true if the walk ends there.
    bool walkEndsWith(Walk& walk, const DnsResult& candidate, bool asGiven) const;
    DnsResult judgeCandidate(const NameQueries& queries) const;
    Task<void> askAlone(const WireName& name, QueryRecord& query);
    bool edns0() const { return resolv_.edns0 || rules_.alwaysEdns0; }

    // Ends the lookup: its outcome with what it cost.
    LookupResult ended(bool ok, const NameServer* server, Fault fault, bool nameError = false) const {
        return {ok, server, fault, nameError, queries_, names_};
    }

    const SystemConfig& config_;
    NetContext& net_;
    const FlavourRules& rules_;
    const ResolvConf& resolv_;
    int queries_ = 0;
    int names_ = 0;
};

}  // namespace resolver

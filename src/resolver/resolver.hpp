#pragma once
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "resolver/config.hpp"
#include "resolver/exchange.hpp"

namespace resolver {

struct LookupResult {
    bool ok = false;
    std::string error;  // "lookup NAME[ on SERVER]: REASON" when !ok
};

// A stub resolver for one request. It reads the shared configuration and
// sends its own queries; nothing it learns outlives it, so two requests for
// the same name never share a query or an answer.
class Resolver {
public:
    Resolver(const SystemConfig& config, NetContext& net) : config_(config), net_(net) {}

    // All addresses of `host`, IPv4 and IPv6 alike, through the sources in
    // their configured order. Succeeds when at least one address is found.
    asio::awaitable<LookupResult> lookupHost(std::string_view host);

private:
    // Why asking DNS found no address: the error to report, and the
    // status it gives dns as a source, for the actions.
    struct DnsFailure {
        const NameServer* server = nullptr;
        std::string reason;
        SourceStatus status = SourceStatus::notFound;
    };
    struct DnsResult {
        bool found = false;
        DnsFailure failure;  // when not found
    };

    // DNS as a source: every candidate name in turn.
    asio::awaitable<DnsResult> lookupDns(std::string_view host);
    asio::awaitable<DnsResult> resolveCandidate(std::string_view name);
    asio::awaitable<void> askServers(const WireName& name, NameQueries queries);

    const SystemConfig& config_;
    NetContext& net_;
};

// What a lookup comes to before any query: found (a literal address, or the
// hosts file answered and its action ended the lookup), not found (an
// empty or invalid name, or the hosts file's action ended it), or needing
// queries from the source at `firstQuerySource` on.
struct LocalOutcome {
    enum class Kind { found, notFound, needsQueries } kind;
    size_t firstQuerySource = 0;
};

// Pure: the first steps of every lookup of `host`, decided once for both
// the lookup and the choice of how many threads a run gets.
LocalOutcome resolveLocally(std::string_view host, const SystemConfig& config);

// True if a lookup of `host` would send queries.
bool lookupSendsQueries(std::string_view host, const SystemConfig& config);

// "lookup " + host + (" on " + server) + ": " + reason.
std::string lookupError(std::string_view host, const NameServer* server, std::string_view reason);

}  // namespace resolver

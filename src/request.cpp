#include "request.hpp"

#include <chrono>

#include "output.hpp"
#include "resolver/local.hpp"

resolver::Task<void> requestTask(std::string_view host, RunStats& stats, const resolver::SystemConfig& config,
                                 resolver::NetContext& net) {
    resolver::Resolver resolver(config, net);
    const auto start = std::chrono::steady_clock::now();
    const resolver::LookupResult result = co_await resolver.lookupHost(host);
    const auto end = std::chrono::steady_clock::now();
    LookupFacts facts;
    facts.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    facts.queries = result.queries;
    facts.names = result.names;
    if (result.ok) {
        stats.recordLookup(facts, end);
        co_return;
    }
    const std::string reason = result.fault.describe();
    writeAll(1, resolver::lookupError(host, result.server, reason) + "\n");
    facts.failed = true;
    facts.reason = reason;
    if (result.server) facts.server = result.server->text;
    stats.recordLookup(facts, end);
}

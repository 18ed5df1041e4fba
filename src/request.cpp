#include "request.hpp"

#include <chrono>

#include "output.hpp"
#include "resolver/local.hpp"

resolver::Task<LoadClock::time_point> requestTask(const Order& order, RunStats& stats,
                                                  const resolver::SystemConfig& config, resolver::NetContext& net) {
    resolver::Resolver resolver(config, net);
    const resolver::LookupResult result = co_await resolver.lookupHost(order.name);
    const auto end = LoadClock::now();
    LookupFacts facts;
    facts.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - order.due).count();
    facts.queries = result.queries;
    facts.names = result.names;
    if (result.ok) {
        stats.recordLookup(facts, end);
        co_return end;
    }
    const std::string reason = result.fault.describe();
    writeAll(1, resolver::lookupError(order.name, result.server, reason) + "\n");
    facts.failed = true;
    facts.reason = reason;
    if (result.server) facts.server = result.server->text;
    stats.recordLookup(facts, end);
    co_return end;
}

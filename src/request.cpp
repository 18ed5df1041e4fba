/*
 * Carries out one lookup as a coroutine and enters its outcome in the shared statistics, on
 * success and on failure alike. A failure also writes an error line, unless the given
 * FirstFailureLines has seen its reason before or takes no more.
 */
#include "request.hpp"

#include <chrono>
#include <new>

#include "output.hpp"
#include "resolver/local.hpp"

bool FirstFailureLines::first(std::string_view reason) {
    // Held over both the check and the insertion, so that two threads failing for the same new
    // reason do not both write a line.
    std::lock_guard guard(lock_);
    if (seen_.size() >= mostReasons || seen_.contains(reason)) return false;
    try {
        seen_.emplace(reason);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

resolver::Task<LoadClock::time_point> requestTask(const Order& order, RunStats& stats,
                                                  const resolver::SystemConfig& config, resolver::NetContext& net,
                                                  FirstFailureLines* lines) {
    resolver::Resolver resolver(config, net);
    const resolver::LookupResult result = co_await resolver.lookupHost(order.name());
    const auto end = LoadClock::now();
    LookupFacts facts;
    // Counted from the due time, not the actual start: a request due at 0 ms, started at 5 and
    // answered at 12 took 12 ms.
    facts.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - order.due).count();
    facts.queries = result.queries;
    facts.names = result.names;
    facts.stage = order.stage;
    facts.entry = order.entry;
    if (result.ok) {
        stats.recordLookup(facts, end);
        co_return end;
    }
    const std::string reason = result.fault.describe();
    if (!lines || lines->first(reason)) writeAll(1, resolver::lookupError(order.name(), result.server, reason) + "\n");
    facts.failed = true;
    facts.reason = reason;
    if (result.server) facts.server = result.server->text;
    stats.recordLookup(facts, end);
    co_return end;
}

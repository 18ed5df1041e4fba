#include "load/request.hpp"

#include <chrono>
#include <new>

#include "output.hpp"
#include "resolver/local.hpp"

bool FirstFailureLines::first(std::string_view reason) {
    std::lock_guard guard(lock_);
    if (seen_.size() >= mostReasons || seen_.contains(reason)) return false;
    try {
        seen_.emplace(reason);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

namespace {

const char* expectationName(Expectation expect) {
    switch (expect) {
        case Expectation::nxdomain: return "nxdomain";
        case Expectation::nodata: return "nodata";
        case Expectation::failure: return "a failure";
        default: return "an address";
    }
}

}  // namespace

Judged judgeOutcome(const resolver::LookupResult& result, Expectation expect) {
    if (result.ok) {
        if (expect == Expectation::address || expect == Expectation::any) return {};
        return {true, false, std::string("resolved, where ") + expectationName(expect) + " was expected"};
    }
    std::string reason = result.fault.describe();
    const bool negative = result.fault.kind == resolver::Fault::Kind::noSuchHost;
    switch (expect) {
        case Expectation::any:
        case Expectation::failure: return {false, true, std::move(reason)};
        case Expectation::nxdomain:
        case Expectation::nodata:
            if (negative && result.nameError == (expect == Expectation::nxdomain))
                return {false, true, std::move(reason)};
            if (negative)
                return {true, false,
                        std::string(result.nameError ? "nxdomain" : "no data") + ", where " + expectationName(expect) +
                            " was expected"};
            return {true, false, std::move(reason)};
        case Expectation::address: break;
    }
    return {true, false, std::move(reason)};
}

resolver::Task<LoadClock::time_point> requestTask(const Order& order, RunStats& stats,
                                                  const resolver::SystemConfig& config, resolver::NetContext& net,
                                                  FirstFailureLines* lines) {
    resolver::Resolver resolver(config, net);
    const resolver::LookupResult result = co_await resolver.lookupHost(order.name());
    const auto end = LoadClock::now();
    LookupFacts facts;
    facts.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - order.due).count();
    facts.queries = result.queries;
    facts.names = result.names;
    facts.stage = order.stage;
    facts.entry = order.entry;
    if (result.ok && order.expect == Expectation::address) {
        stats.recordLookup(facts, end);
        co_return end;
    }
    const Judged judged = judgeOutcome(result, order.expect);
    if (judged.failed && (!lines || lines->first(judged.reason)))
        writeAll(1, resolver::lookupError(order.name(), result.server, judged.reason) + "\n");
    facts.failed = judged.failed;
    facts.expected = judged.expected;
    facts.reason = judged.reason;
    if (result.server) facts.server = result.server->text;
    stats.recordLookup(facts, end);
    co_return end;
}

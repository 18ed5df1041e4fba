#include "load/request.hpp"

#include <chrono>
#include <new>

#include "output.hpp"
#include "resolver/local.hpp"

bool FirstFailureLines::first(std::string_view reason) {
    std::lock_guard guard(lock_);
    if (auto known = counts_.find(reason); known != counts_.end()) {
        ++known->second;
        return false;
    }
    if (counts_.size() >= mostReasons) {
        ++others_;
        return false;
    }
    try {
        counts_.emplace(reason, 1);
    } catch (const std::bad_alloc&) {
        ++others_;
        return false;
    }
    return true;
}

RunDetail::Counts FirstFailureLines::counts() const {
    std::lock_guard guard(lock_);
    RunDetail::Counts counts = counts_;
    if (others_ > 0) counts[std::string(otherReasons)] += others_;
    return counts;
}

std::vector<std::string> failureLines(const RunDetail::Counts& byReason, std::string_view heading) {
    std::vector<std::string> lines;
    for (const auto& [reason, count] : byReason)
        if (count > 0) lines.push_back(std::string(heading) + ": " + std::to_string(count) + " " + reason + "\n");
    return lines;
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

namespace {

// The lookup's end, judged and counted; its line written where it failed.
// Not part of the request's coroutine, so that what it holds is never
// part of a frame.
LoadClock::time_point countLookup(const Order& order, const resolver::LookupResult& result, RunStats& stats,
                                  FirstFailureLines* lines) {
    const auto end = LoadClock::now();
    LookupFacts facts;
    facts.elapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - order.due).count();
    facts.queries = result.queries;
    facts.names = result.names;
    facts.stage = order.stage;
    facts.entry = order.entry;
    if (result.ok && order.expect == Expectation::address) {
        stats.recordLookup(facts, end);
        return end;
    }
    const Judged judged = judgeOutcome(result, order.expect);
    if (judged.failed && (!lines || lines->first(judged.reason)))
        writeAll(1, resolver::lookupError(order.name(), result.server, judged.reason) + "\n");
    facts.failed = judged.failed;
    facts.expected = judged.expected;
    facts.reason = judged.reason;
    if (result.server) facts.server = result.server->text;
    stats.recordLookup(facts, end);
    return end;
}

}  // namespace

resolver::Task<LoadClock::time_point> requestTask(const Order& order, RunStats& stats,
                                                  const resolver::SystemConfig& config, resolver::NetContext& net,
                                                  FirstFailureLines* lines) {
    resolver::Resolver resolver(config, net, order.flavour);
    co_return countLookup(order, co_await resolver.lookupHost(order.name()), stats, lines);
}

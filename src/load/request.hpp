#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "load/start_policy.hpp"
#include "resolver/resolver.hpp"
#include "stats.hpp"

// The error lines of a workload that may fail thousands of times a second:
// only the first of each reason is written, and each reason's failures are
// counted, so that a log says every reason once and how often it came.
// Shared by the loop threads; touched only by failures.
class FirstFailureLines {
public:
    // Counts a failure for `reason`; whether it is the reason's first.
    // Past `mostReasons` distinct reasons, a new one is counted among
    // `otherReasons` and is no first.
    bool first(std::string_view reason);
    // Each reason's count, by reason, and those past the most kept.
    RunDetail::Counts counts() const;
    static constexpr std::string_view otherReasons = "other reasons";

private:
    static constexpr size_t mostReasons = 1000;
    mutable std::mutex lock_;
    RunDetail::Counts counts_;
    int64_t others_ = 0;
};

// Pure: "failures: 341778 connection refused", under `heading`, a line for
// each reason that came.
std::vector<std::string> failureLines(const RunDetail::Counts& byReason, std::string_view heading = "failures");

// How a lookup's outcome stands against what its order expected: a
// failure that was expected is no error (its reason is kept apart), and an
// outcome that was not is an error with the reason it gives.
struct Judged {
    bool failed = false;
    bool expected = false;  // a failure, as expected
    std::string reason;     // of a failure, expected or not
};
// Pure.
Judged judgeOutcome(const resolver::LookupResult& result, Expectation expect);

// One request: a resolver of its own, a lookup of the name `order` asks
// for, timed from its due time, judged against what the order expects,
// its error line written if it failed unexpectedly (with `lines`, only the
// first of its reason), and then the statistics updated,
// by the order's stage and entry where it has them. The moment the lookup
// returned.
resolver::Task<LoadClock::time_point> requestTask(const Order& order, RunStats& stats,
                                                  const resolver::SystemConfig& config, resolver::NetContext& net,
                                                  FirstFailureLines* lines = nullptr);

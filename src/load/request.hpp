#pragma once
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "load/start_policy.hpp"
#include "resolver/resolver.hpp"
#include "stats.hpp"

// The error lines of a workload that may fail thousands of times a second:
// only the first of each reason is written, the counts being the record's.
// Shared by the loop threads; touched only by failures.
class FirstFailureLines {
public:
    // Whether `reason` is new; past `mostReasons` none is.
    bool first(std::string_view reason);

private:
    static constexpr size_t mostReasons = 1000;
    std::mutex lock_;
    std::set<std::string, std::less<>> seen_;
};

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

#pragma once
// The statistics of a run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.hpp"
#include "resolver/query.hpp"

// The six statistics of a run (or of one event-loop thread's share of it).
struct StatsSnapshot {
    int64_t count = 0;
    int64_t errCount = 0;
    int64_t min = 0;
    int64_t max = 0;
    int64_t sum = 0;
    int64_t timeoutCount = 0;

    // Folds in another share of the same run.
    void merge(const StatsSnapshot& other);
    bool operator==(const StatsSnapshot&) const = default;
};

// One second of a run, counted from the timer's start: the requests
// started and finished in it, the failures and those at or over the
// threshold among them, and their latencies.
struct SecondCounts {
    int64_t started = 0;
    int64_t finished = 0;
    int64_t errors = 0;
    int64_t timeoutCount = 0;
    SecondHistogram latency;

    // False where a count would no longer fit 64 bits.
    bool merge(const SecondCounts& other);
};

// How many lookups came to 0, 1, 2, ... of something; the last counts
// `last` and more.
struct SmallCounts {
    static constexpr size_t last = 32;
    std::array<int64_t, last + 1> counts{};

    void count(int64_t value) { ++counts[static_cast<size_t>(std::clamp<int64_t>(value, 0, last))]; }
    bool merge(const SmallCounts& other);
};

// The lookups of one part of a workload (a stage, an entry of a mix of
// names): how many finished and failed, how many failed as they were
// expected to (no errors), the failures by reason, and their latencies.
struct GroupCounts {
    int64_t requests = 0;
    int64_t errors = 0;
    int64_t expected = 0;
    std::map<std::string, int64_t, std::less<>> failuresByReason;
    LatencyHistogram latency;

    // False where a count would no longer fit 64 bits; may throw
    // std::bad_alloc.
    bool merge(const GroupCounts& other);
};

// What a run record keeps beyond the report, when one is asked for: the
// latency distribution of every finished request, of the successes and of
// the failures; the failures counted by reason and by server; the series
// by second; the queries and candidate names each lookup took; and, from
// the loop threads, what the queries came to at each server (by its name)
// and their UDP replies' time on the wire.
struct RunDetail {
    using Counts = std::map<std::string, int64_t, std::less<>>;
    LatencyHistogram all, succeeded, failed;
    Counts failuresByReason;
    Counts failuresByServer;
    // Lookups that failed as their workload expected (a name meant not to
    // exist), by reason: they count as no error.
    Counts expectedByReason;
    std::vector<SecondCounts> seconds;
    SmallCounts queriesPerLookup, namesPerLookup;
    std::map<std::string, resolver::ServerTally, std::less<>> queriesByServer;
    LatencyHistogram wireMicros;
    // By the stage and the entry of the names a lookup's order gave, where
    // the workload has them.
    std::vector<GroupCounts> byStage, byEntry;
    // The series of each entry of the names: entrySeconds[second][entry].
    std::vector<std::vector<SecondCounts>> entrySeconds;
    // What memory could not be had for: starts and finishes left out of the
    // series, failures left out of the breakdowns by reason and server.
    struct Lost {
        int64_t series = 0;
        int64_t breakdowns = 0;
    } lostToMemory;

    // False where a count would no longer fit 64 bits; may throw
    // std::bad_alloc.
    bool merge(const RunDetail& other);
    // A loop thread's tally, its servers named by `serverNames` in the
    // tally's order; the same contract.
    bool mergeQueries(const resolver::QueryTally& tally, std::span<const std::string> serverNames);
};

// How one lookup ended, as the statistics take it: its time, whether it
// failed (or failed as expected, which is no error) and, if so, the reason
// and the server its error line named, and what it cost.
struct LookupFacts {
    int64_t elapsedNanos = 0;
    bool failed = false;
    bool expected = false;
    std::string_view reason;
    std::string_view server;
    int queries = 0;
    int names = 0;
    int32_t stage = -1;  // of the order, -1 for none
    int32_t entry = -1;
};

// Statistics guarded by one lock. Each event-loop thread has its own, so
// the lock is contended only by snapshots (the run's end, a companion's
// look at the run so far).
class RunStats {
public:
    using Clock = std::chrono::steady_clock;

    // With `detailed`, a RunDetail is kept too (for the run record).
    explicit RunStats(int64_t limit, bool detailed = false);

    // The series' seconds count from `epoch`: set before any request.
    void setEpoch(Clock::time_point epoch) { epoch_ = epoch; }
    // For the series: `count` requests started at `at`.
    void countStarts(Clock::time_point at, int64_t count);

    // Folds one request into the statistics, its latency and whether it
    // failed, in one step: a snapshot never sees a failure counted as a
    // success. A failed request is recorded after its error line is
    // written, so every failure a report counts has its line before it.
    void record(int64_t use, bool failed = false);
    // The same for a lookup timed to the nanosecond that ended at `end`.
    void recordLookup(const LookupFacts& lookup, Clock::time_point end);
    StatsSnapshot snapshot() const;
    // The snapshot and, when detailed, the detail of the same moment, so
    // that the record's counts are the report's. Folding the detail in may
    // throw std::bad_alloc; recording never does.
    StatsSnapshot snapshot(RunDetail& detail) const;
    // The series' second `index` (from the epoch) so far; empty when no
    // detail is kept or the second has not begun.
    SecondCounts second(size_t index) const;

    // Whether a RunDetail is kept.
    bool detailed() const { return detail_ != nullptr; }

private:
    // A latency at or over the threshold, when there is one.
    bool reachesLimit(int64_t use) const { return limit_ > 0 && use >= limit_; }
    void fold(int64_t use, bool failed);
    SecondCounts& secondOf(Clock::time_point at);
    void recordDetail(int64_t micros, bool failed, int64_t use, Clock::time_point end);
    void recordGroups(const LookupFacts& lookup, int64_t micros);
    void recordEntrySecond(const LookupFacts& lookup, int64_t micros, Clock::time_point end);

    const int64_t limit_;
    Clock::time_point epoch_{};
    mutable std::mutex lock_;
    StatsSnapshot stats_;
    std::unique_ptr<RunDetail> detail_;
};

// Latency in whole milliseconds from elapsed nanoseconds, remainder dropped.
constexpr int64_t latencyMillis(int64_t elapsedNanos) { return elapsedNanos / 1'000'000; }

#pragma once
// The statistics of a run.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "histogram.hpp"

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

// What a run record keeps beyond the report, when one is asked for: the
// latency distribution of every finished request, of the successes and of
// the failures, and the failures counted by reason and by server.
struct RunDetail {
    LatencyHistogram all, succeeded, failed;
    std::map<std::string, int64_t, std::less<>> failuresByReason;
    std::map<std::string, int64_t, std::less<>> failuresByServer;

    void merge(const RunDetail& other);
};

// Statistics guarded by one lock. Each event-loop thread has its own, so
// the lock is only ever contended by the snapshot at the end of the run.
class RunStats {
public:
    // With `detailed`, a RunDetail is kept too (for the run record).
    explicit RunStats(int64_t limit, bool detailed = false);

    // Folds one request into the statistics, its latency and whether it
    // failed, in one step: a snapshot never sees a failure counted as a
    // success. A failed request is recorded after its error line is
    // written, so every failure a report counts has its line before it.
    void record(int64_t use, bool failed = false);
    // The same for a lookup timed to the nanosecond; when it failed, the
    // reason and the server ("" for none) its error line named.
    void recordLookup(int64_t elapsedNanos, bool failed, std::string_view reason = {}, std::string_view server = {});
    StatsSnapshot snapshot() const;
    // The snapshot and, when detailed, the detail of the same moment, so
    // that the record's counts are the report's.
    StatsSnapshot snapshot(RunDetail& detail) const;

private:
    void fold(int64_t use, bool failed);

    const int64_t limit_;
    mutable std::mutex lock_;
    StatsSnapshot stats_;
    std::unique_ptr<RunDetail> detail_;
};

// Latency in whole milliseconds from elapsed nanoseconds, remainder dropped.
constexpr int64_t latencyMillis(int64_t elapsedNanos) { return elapsedNanos / 1'000'000; }

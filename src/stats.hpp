#pragma once
// The statistics of a run.
#include <cstdint>
#include <mutex>
#include <string>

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

// Statistics guarded by one lock. Each event-loop thread has its own, so
// the lock is only ever contended by the snapshot at the end of the run.
class RunStats {
public:
    explicit RunStats(int64_t limit) : limit_(limit) {}

    // Folds one request into the statistics, its latency and whether it
    // failed, in one step: a snapshot never sees a failure counted as a
    // success. A failed request is recorded after its error line is
    // written, so every failure a report counts has its line before it.
    void record(int64_t use, bool failed = false);
    StatsSnapshot snapshot() const;

private:
    const int64_t limit_;
    mutable std::mutex lock_;
    StatsSnapshot stats_;
};

// Latency in whole milliseconds from elapsed nanoseconds, remainder dropped.
constexpr int64_t latencyMillis(int64_t elapsedNanos) { return elapsedNanos / 1'000'000; }

/*
 * Checks how request latencies are folded into totals, how those totals merge, and how they print.
 * Most of the simple cases go through one helper, which records a list into a fresh RunStats and
 * returns its snapshot, so each expectation covers recording and reading together. The threaded
 * cases share one RunStats between writers, and one of them also takes snapshots while the writers
 * run. The report cases build a StatsSnapshot by hand, which separates the exact output bytes from
 * the folding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "report.hpp"
#include "stats.hpp"

namespace {

// The first `errors` latencies are those of failed requests.
StatsSnapshot fold(int64_t limit, std::vector<int64_t> latencies, size_t errors = 0) {
    RunStats stats(limit);
    // The failure flag depends on position alone, so with errors = 2 the latencies at indexes 0
    // and 1 are recorded as failed, and an `errors` beyond the list's size marks them all.
    for (size_t i = 0; i < latencies.size(); ++i) stats.record(latencies[i], i < errors);
    return stats.snapshot();
}

TEST(RunStats, FoldsLatencies) {
    StatsSnapshot s = fold(0, {7, 0, 5});
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.min, 0);  // a sub-millisecond request is a real least latency
    EXPECT_EQ(s.max, 7);
    EXPECT_EQ(s.sum, 12);

    StatsSnapshot first = fold(0, {42});
    EXPECT_EQ(first.min, 42);
    EXPECT_EQ(first.max, 42);

    // With nothing recorded, min reads 0 just as it does after a real zero latency, so only count
    // tells the two apart.
    StatsSnapshot none = fold(0, {});
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.min, 0);
    EXPECT_EQ(none.max, 0);
}

TEST(RunStats, ThresholdCountsLatenciesThatReachIt) {
    EXPECT_EQ(fold(100, {99, 100, 101}).timeoutCount, 2);
    // A limit of zero or less turns the count off; otherwise both latencies here would reach it.
    EXPECT_EQ(fold(0, {0, 100}).timeoutCount, 0);
    EXPECT_EQ(fold(-5, {0, 100}).timeoutCount, 0);
    EXPECT_EQ(fold(1, {0, 1}).timeoutCount, 1);
}

TEST(RunStats, ErrorsCountSeparately) {
    // The 12 is both a failure and at the limit of 10, so it adds to both counts; neither excludes
    // the other.
    StatsSnapshot s = fold(10, {3, 12}, 2);
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.errCount, 2);
    EXPECT_EQ(s.timeoutCount, 1);
}

TEST(RunStats, ConcurrentRecordsAreAllCounted) {
    RunStats stats(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) stats.record((t + i) % 10);
        });
    for (auto& thread : threads) thread.join();
    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.count, 80000);
    // Each thread records 10000 consecutive values modulo 10, which is 1000 full rounds of 0 to 9
    // whatever its starting offset t. A round sums to 45, and its values 5 to 9 reach the limit,
    // hence half of the 80000 records below.
    EXPECT_EQ(s.sum, 8 * 10000 * 45 / 10);
    EXPECT_EQ(s.timeoutCount, 40000);
}

// A failure and its latency are one step: whenever a snapshot is taken,
// however the requests interleave with it, every counted request that
// failed is counted as failed.
TEST(RunStats, SnapshotsNeverCountAFailureAsASuccess) {
    RunStats stats(0);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) stats.record(i % 3, true);
        });
    int64_t mismatches = 0;
    std::thread watcher([&] {
        // Only this thread writes `mismatches`, a plain integer, and the test reads it after
        // joining the watcher. `done` is set once the writers are joined, so snapshots can overlap
        // the whole run.
        while (!done) {
            StatsSnapshot s = stats.snapshot();
            if (s.count != s.errCount) ++mismatches;
        }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    watcher.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(stats.snapshot().errCount, 80000);
}

// For a record: each second from the epoch counts the requests started and
// finished in it; the detail comes from the same snapshot as the totals.
TEST(RunStats, TheSeriesCountsEachSecondFromTheEpoch) {
    using namespace std::chrono_literals;
    RunStats stats(20, true);
    // Every time below is an offset from this one value, so the second a request lands in doesn't
    // depend on how fast the test runs.
    const auto epoch = RunStats::Clock::now();
    stats.setEpoch(epoch);
    stats.countStarts(epoch, 3);
    stats.countStarts(epoch + 2500ms, 1);
    // Finishes at 100ms and 999ms fall in second 0 and the one at 2999ms in second 2. Only the
    // 25ms lookup reaches the 20ms limit.
    stats.recordLookup({.elapsedNanos = 5'000'000, .queries = 2, .names = 1}, epoch + 100ms);
    stats.recordLookup(
        {.elapsedNanos = 25'000'000, .failed = true, .reason = "i/o timeout", .server = "s", .queries = 4, .names = 1},
        epoch + 999ms);
    stats.recordLookup({.elapsedNanos = 1'000'000, .queries = 2, .names = 3}, epoch + 2999ms);
    RunDetail detail;
    const StatsSnapshot totals = stats.snapshot(detail);
    EXPECT_EQ(totals.count, 3);
    // An assertion that ends the test here, since the lines below index up to seconds[2].
    ASSERT_EQ(detail.seconds.size(), 3u);
    EXPECT_EQ(detail.seconds[0].started, 3);
    EXPECT_EQ(detail.seconds[0].finished, 2);
    EXPECT_EQ(detail.seconds[0].errors, 1);
    EXPECT_EQ(detail.seconds[0].timeoutCount, 1);
    // The detail keeps latencies in microseconds: 25'000'000ns becomes 25'000, while the limit is
    // in milliseconds.
    EXPECT_EQ(detail.seconds[0].latency.max(), 25'000);
    EXPECT_EQ(detail.seconds[1].finished, 0);  // a quiet second is there, empty
    EXPECT_EQ(detail.seconds[2].started, 1);
    EXPECT_EQ(detail.seconds[2].finished, 1);
    // The index is the number of queries a lookup made, so the two lookups with 2 queries each
    // share slot 2.
    EXPECT_EQ(detail.queriesPerLookup.counts[2], 2);
    EXPECT_EQ(detail.queriesPerLookup.counts[4], 1);
    EXPECT_EQ(detail.namesPerLookup.counts[3], 1);
    EXPECT_EQ(detail.failuresByReason["i/o timeout"], 1);
    EXPECT_EQ(detail.all.sum(), 31'000);

    // Without a record nothing of it is kept.
    RunStats plain(20);
    plain.setEpoch(epoch);
    plain.countStarts(epoch, 1);
    plain.recordLookup({.elapsedNanos = 5'000'000}, epoch);
    RunDetail none;
    EXPECT_EQ(plain.snapshot(none).count, 1);
    EXPECT_TRUE(none.seconds.empty());
    EXPECT_EQ(none.all.count(), 0);
}

TEST(StatsSnapshot, MergeOfSharesEqualsOneFold) {
    StatsSnapshot a = fold(4, {5, 9}, 1);
    StatsSnapshot b = fold(4, {}, 0);
    StatsSnapshot c = fold(4, {2, 3, 4}, 2);
    StatsSnapshot whole = fold(4, {5, 9, 2, 3, 4}, 3);
    StatsSnapshot merged;
    // The empty share goes first on purpose of order: its min of 0 must not survive as the least
    // latency, which is 2 in the whole.
    for (const auto& share : {b, a, c}) merged.merge(share);
    EXPECT_EQ(merged, whole);
}

TEST(Report, BytesOfBothLines) {
    StatsSnapshot s{4, 1, 0, 7, 10, 2};
    // The literals are split because a hex escape takes in every hex digit that follows, so a 4 or
    // 1 straight after \x9A would become part of it.
    EXPECT_EQ(reportCounts(s),
              "request count\xEF\xBC\x9A"
              "4\nerror count\xEF\xBC\x9A"
              "1\n");
    // The mean is cut to a whole number: 10 / 4 prints as 2.
    EXPECT_EQ(reportTimes(s), "request time\xEF\xBC\x9Amin(0ms) max(7ms) avg(2ms) timeout(2n)\n");
    // The formats without their numbers are 36 and 58 bytes.
    StatsSnapshot zero;
    // Each two-character placeholder gives way to the single digit 0: two of them here, four in
    // the line below.
    EXPECT_EQ(reportCounts(zero).size(), 36u - 4 + 2);
    EXPECT_EQ(reportTimes(zero).size(), 58u - 8 + 4);
}

TEST(Report, NoRequestsMeansAMeanOfZero) {
    // The count is the mean's divisor, so zero requests needs its own answer.
    EXPECT_EQ(reportTimes(StatsSnapshot{}), "request time\xEF\xBC\x9Amin(0ms) max(0ms) avg(0ms) timeout(0n)\n");
}

TEST(Report, LargeNumbersPrintInFull) {
    // The sum is 4611686018427387903, and a third of it is the 19-digit mean expected below, too
    // long for a 32-bit conversion or a double to keep exactly.
    StatsSnapshot s{3, 0, 0, INT64_MAX / 4, INT64_MAX / 2, 0};
    EXPECT_NE(reportTimes(s).find("avg(1537228672809129301ms)"), std::string::npos);
}

TEST(Latency, WholeMillisecondsRoundedDown) {
    EXPECT_EQ(latencyMillis(999'999), 0);
    EXPECT_EQ(latencyMillis(1'000'000), 1);
    EXPECT_EQ(latencyMillis(49'999'999), 49);
}

}  // namespace

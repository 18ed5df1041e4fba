#pragma once
// A latency histogram in microseconds with log-linear buckets: values
// below 128 µs exactly, above that 64 buckets per doubling, so a value is
// known to better than 1 % (1/64 of the doubling it falls in, reported at
// the bucket's middle), from 1 µs to beyond a day. Histograms of one run's
// threads, or of many runs, add bucket by bucket, so percentiles of the
// sum are those of one run that saw every request.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class LatencyHistogram {
public:
    static constexpr int subBuckets = 128;
    // Doublings above 128 µs: up to 2^37 µs, about 38 hours; longer values
    // count in the last bucket.
    static constexpr int doublings = 30;
    static constexpr size_t bucketCount = subBuckets + static_cast<size_t>(doublings) * (subBuckets / 2);

    void record(int64_t micros);
    void merge(const LatencyHistogram& other);

    int64_t count() const { return count_; }
    int64_t max() const { return max_; }
    // The value at quantile `q` (0 to 1): the middle of the bucket holding
    // it, never above the greatest value seen; 0 when empty.
    int64_t percentile(double q) const;

    // Sparse form: (bucket's lowest value, count) for each bucket in use,
    // in rising order; add() takes one back (false if `lowest` is not a
    // bucket's lowest value or the count is negative), and setMax() the
    // greatest value, which the buckets alone do not keep.
    std::vector<std::pair<int64_t, int64_t>> buckets() const;
    bool add(int64_t lowest, int64_t count);
    void setMax(int64_t micros) { max_ = std::max(max_, micros); }

    static size_t indexOf(int64_t micros);
    static int64_t lowestOf(size_t index);
    static int64_t highestOf(size_t index);

private:
    std::array<int64_t, bucketCount> counts_{};
    int64_t count_ = 0;
    int64_t max_ = 0;
};

#pragma once
// Latency histograms in microseconds with log-linear buckets. Histograms
// of one run's threads, or of many runs, add bucket by bucket, so
// percentiles of the sum are those of one run that saw every request.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Bucket arithmetic: values below `Exact` µs each have a bucket; above,
// every doubling is cut into Exact/2 buckets, so a value is known to 1/Exact
// of itself (reported at its bucket's middle), for `Doublings` doublings;
// longer values count in the last bucket.
template <int Exact, int Doublings>
struct LogLinear {
    static_assert(std::has_single_bit(static_cast<unsigned>(Exact)) && Exact >= 4);
    static constexpr int exact = Exact;
    static constexpr int perDoubling = Exact / 2;
    static constexpr size_t bucketCount = Exact + static_cast<size_t>(Doublings) * perDoubling;

    static constexpr size_t indexOf(int64_t micros) {
        if (micros < Exact) return static_cast<size_t>(std::max<int64_t>(micros, 0));
        const auto value = static_cast<uint64_t>(micros);
        // Each doubling above Exact µs in Exact/2 buckets of 2^shift µs.
        const int shift = std::bit_width(value) - std::bit_width(static_cast<unsigned>(Exact)) + 1;
        if (shift > Doublings) return bucketCount - 1;
        const uint64_t within = value >> shift;  // Exact/2 to Exact-1
        return Exact + static_cast<size_t>(shift - 1) * perDoubling + static_cast<size_t>(within - perDoubling);
    }
    static constexpr int64_t lowestOf(size_t index) {
        if (index < static_cast<size_t>(Exact)) return static_cast<int64_t>(index);
        const size_t beyond = index - Exact;
        const int shift = static_cast<int>(beyond / perDoubling) + 1;
        const auto within = static_cast<int64_t>(beyond % perDoubling) + perDoubling;
        return within << shift;
    }
    static constexpr int64_t highestOf(size_t index) {
        return index + 1 < bucketCount ? lowestOf(index + 1) - 1 : INT64_MAX;
    }
    // What a value in bucket `index` is reported as.
    static constexpr int64_t middleOf(size_t index) {
        const int64_t low = lowestOf(index), high = highestOf(index);
        return index < static_cast<size_t>(Exact) || high == INT64_MAX ? low : low + (high - low) / 2;
    }
};

// Pure: `micros` in milliseconds as text ("0.412 ms", "4980 ms"), to no
// more significant digits than a histogram's buckets hold: exact below
// `exactBelow` µs, `significant` digits above.
std::string millisText(int64_t micros, int significant, int64_t exactBelow);

// The percentiles every summary of a distribution shows, by name: the
// record, the report's percentile line, the gates and the metrics.
struct NamedPercentile {
    const char* name;
    double q;
};
inline constexpr NamedPercentile shownPercentiles[] = {
    {"p50", 0.50}, {"p90", 0.90}, {"p99", 0.99}, {"p99.9", 0.999}, {"p99.99", 0.9999}};

// The run's distribution: exact below 128 µs, 64 buckets per doubling
// above, so better than 1 % (0.78 %), up to 2^37 µs, about 38 hours.
class LatencyHistogram {
public:
    using Scale = LogLinear<128, 30>;
    static constexpr size_t bucketCount = Scale::bucketCount;

    void record(int64_t micros);
    // Adds `other` bucket by bucket; false, with nothing changed, where a
    // count or the sum would no longer fit 64 bits.
    bool merge(const LatencyHistogram& other);

    int64_t count() const { return count_; }
    int64_t max() const { return max_; }
    // Of every value recorded, exactly.
    int64_t sum() const { return sum_; }
    // The value at quantile `q` (0 to 1): the middle of the bucket holding
    // it, never above the greatest value seen; 0 when empty.
    int64_t percentile(double q) const;
    // How many values are at most `micros`, each taken as its bucket's
    // middle, as percentile() reports it (so to the bucket's 1 %).
    int64_t countAtMost(int64_t micros) const;

    // Sparse form: (bucket's lowest value, count) for each bucket in use,
    // in rising order; add() takes one back (false if `lowest` is not a
    // bucket's lowest value or the count is negative), and setMax() and
    // addSum() what the buckets alone do not keep. add() refuses a count
    // that would no longer fit 64 bits.
    std::vector<std::pair<int64_t, int64_t>> buckets() const;
    bool add(int64_t lowest, int64_t count);
    void setMax(int64_t micros) { max_ = std::max(max_, micros); }
    void addSum(int64_t micros) { sum_ += micros; }

    static size_t indexOf(int64_t micros) { return Scale::indexOf(micros); }
    static int64_t lowestOf(size_t index) { return Scale::lowestOf(index); }
    static int64_t highestOf(size_t index) { return Scale::highestOf(index); }
    // A value of it, as text to the precision its buckets have (1/128: three
    // significant digits).
    static std::string shown(int64_t micros) { return millisText(micros, 3, Scale::exact); }

private:
    std::array<int64_t, bucketCount> counts_{};
    int64_t count_ = 0;
    int64_t max_ = 0;
    int64_t sum_ = 0;
};

// One second's distribution in a run's series: coarser (8 buckets per
// doubling, so within 6.25 %) and sparse, as a second sees few distinct
// buckets and a long run has many seconds. Only the buckets in use take
// room; a bucket new to the second is the only thing that allocates.
class SecondHistogram {
public:
    using Scale = LogLinear<16, 33>;

    void record(int64_t micros);
    // As LatencyHistogram's; a failed merge may leave some buckets added.
    bool merge(const SecondHistogram& other);
    int64_t count() const { return count_; }
    int64_t max() const { return max_; }
    int64_t percentile(double q) const;

    // As LatencyHistogram's sparse form.
    std::vector<std::pair<int64_t, int64_t>> buckets() const;
    // A value of it, as text to the precision its buckets have (1/16: two
    // significant digits).
    static std::string shown(int64_t micros) { return millisText(micros, 2, Scale::exact); }
    bool add(int64_t lowest, int64_t count);
    void setMax(int64_t micros) { max_ = std::max(max_, micros); }

private:
    bool addAt(uint16_t index, int64_t count);
    std::vector<std::pair<uint16_t, int64_t>> counts_;  // by rising index
    int64_t count_ = 0;
    int64_t max_ = 0;
};

// The rank a quantile `q` (0 to 1) of `count` values falls on, from 1.
int64_t quantileRank(double q, int64_t count);

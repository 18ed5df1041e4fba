#include "histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

size_t LatencyHistogram::indexOf(int64_t micros) {
    if (micros < subBuckets) return static_cast<size_t>(std::max<int64_t>(micros, 0));
    const auto value = static_cast<uint64_t>(micros);
    // Each doubling above 128 µs in 64 buckets of 2^shift µs.
    const int shift = std::bit_width(value) - 7;
    if (shift > doublings) return bucketCount - 1;
    const uint64_t within = value >> shift;  // 64 to 127
    return subBuckets + static_cast<size_t>(shift - 1) * (subBuckets / 2) +
           static_cast<size_t>(within - subBuckets / 2);
}

int64_t LatencyHistogram::lowestOf(size_t index) {
    if (index < subBuckets) return static_cast<int64_t>(index);
    const size_t beyond = index - subBuckets;
    const int shift = static_cast<int>(beyond / (subBuckets / 2)) + 1;
    const auto within = static_cast<int64_t>(beyond % (subBuckets / 2)) + subBuckets / 2;
    return within << shift;
}

int64_t LatencyHistogram::highestOf(size_t index) {
    return index + 1 < bucketCount ? lowestOf(index + 1) - 1 : INT64_MAX;
}

void LatencyHistogram::record(int64_t micros) {
    ++counts_[indexOf(micros)];
    ++count_;
    max_ = std::max(max_, micros);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (size_t i = 0; i < bucketCount; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

int64_t LatencyHistogram::percentile(double q) const {
    if (count_ == 0) return 0;
    const auto rank = static_cast<int64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_)));
    int64_t seen = 0;
    for (size_t i = 0; i < bucketCount; ++i) {
        seen += counts_[i];
        if (seen >= std::max<int64_t>(rank, 1)) {
            const int64_t low = lowestOf(i);
            const int64_t high = highestOf(i);
            const int64_t middle = i < subBuckets || high == INT64_MAX ? low : low + (high - low) / 2;
            return std::min(middle, max_);
        }
    }
    return max_;
}

std::vector<std::pair<int64_t, int64_t>> LatencyHistogram::buckets() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (size_t i = 0; i < bucketCount; ++i)
        if (counts_[i] > 0) out.emplace_back(lowestOf(i), counts_[i]);
    return out;
}

bool LatencyHistogram::add(int64_t lowest, int64_t count) {
    const size_t index = indexOf(lowest);
    if (lowestOf(index) != lowest || count < 0) return false;
    counts_[index] += count;
    count_ += count;
    return true;
}

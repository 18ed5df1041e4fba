#include "histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "checked.hpp"

int64_t quantileRank(double q, int64_t count) {
    // Rounds up: q 0.99 of 250 values is 247.5, so rank 248.
    const auto rank = static_cast<int64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count)));
    // Rank 0 would be met before any value is seen, and percentile would then stop at the first
    // bucket even when it is empty.
    return std::max<int64_t>(rank, 1);
}

void LatencyHistogram::record(int64_t micros) {
    ++counts_[indexOf(micros)];
    ++count_;
    max_ = std::max(max_, micros);
    sum_ += micros;
}

bool LatencyHistogram::merge(const LatencyHistogram& other) {
    // Checked whole before anything is added, in place: no copy of the
    // buckets, which would be a large frame on the stack.
    int64_t unused = 0;
    for (size_t i = 0; i < bucketCount; ++i)
        if (__builtin_add_overflow(counts_[i], other.counts_[i], &unused)) return false;
    if (__builtin_add_overflow(count_, other.count_, &unused) || __builtin_add_overflow(sum_, other.sum_, &unused))
        return false;
    for (size_t i = 0; i < bucketCount; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    max_ = std::max(max_, other.max_);
    return true;
}

int64_t LatencyHistogram::percentile(double q) const {
    if (count_ == 0) return 0;
    const int64_t rank = quantileRank(q, count_);
    int64_t seen = 0;
    for (size_t i = 0; i < bucketCount; ++i) {
        seen += counts_[i];
        // The middle can lie above everything recorded: a lone 1000 falls in bucket 1000 to 1007,
        // whose middle is 1003, and max_ brings it back to 1000.
        if (seen >= rank) return std::min(Scale::middleOf(i), max_);
    }
    return max_;
}

int64_t LatencyHistogram::countAtMost(int64_t micros) const {
    int64_t seen = 0;
    for (size_t i = 0; i < bucketCount && std::min(Scale::middleOf(i), max_) <= micros; ++i) seen += counts_[i];
    return seen;
}

std::vector<std::pair<int64_t, int64_t>> LatencyHistogram::buckets() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (size_t i = 0; i < bucketCount; ++i)
        if (counts_[i] > 0) out.emplace_back(lowestOf(i), counts_[i]);
    return out;
}

bool LatencyHistogram::add(int64_t lowest, int64_t count) {
    const size_t index = indexOf(lowest);
    // Only a bucket's own lowest value survives the round trip: 1001 maps to the bucket starting
    // at 1000 and is refused, as is a negative value, which maps to 0.
    if (lowestOf(index) != lowest || count < 0) return false;
    // Worked out on copies, so a refusal of either leaves the histogram as it was.
    int64_t bucket = counts_[index], total = count_;
    if (!addChecked(bucket, count) || !addChecked(total, count)) return false;
    counts_[index] = bucket;
    count_ = total;
    return true;
}

bool SecondHistogram::addAt(uint16_t index, int64_t count) {
    int64_t total = count_;
    if (!addChecked(total, count)) return false;
    // Finds the bucket, or the place where inserting it keeps the indexes rising, which this
    // search and percentile both depend on.
    auto at = std::lower_bound(counts_.begin(), counts_.end(), index,
                               [](const auto& bucket, uint16_t i) { return bucket.first < i; });
    if (at != counts_.end() && at->first == index) {
        if (!addChecked(at->second, count)) return false;
    } else {
        counts_.insert(at, {index, count});
    }
    count_ = total;
    return true;
}

void SecondHistogram::record(int64_t micros) {
    // The cast loses nothing: this scale has 16 + 33 * 8 = 280 buckets.
    addAt(static_cast<uint16_t>(Scale::indexOf(micros)), 1);
    max_ = std::max(max_, micros);
}

bool SecondHistogram::merge(const SecondHistogram& other) {
    for (const auto& [index, count] : other.counts_)
        if (!addAt(index, count)) return false;
    max_ = std::max(max_, other.max_);
    return true;
}

int64_t SecondHistogram::percentile(double q) const {
    if (count_ == 0) return 0;
    const int64_t rank = quantileRank(q, count_);
    int64_t seen = 0;
    for (const auto& [index, count] : counts_) {
        seen += count;
        if (seen >= rank) return std::min(Scale::middleOf(index), max_);
    }
    return max_;
}

std::vector<std::pair<int64_t, int64_t>> SecondHistogram::buckets() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    out.reserve(counts_.size());
    for (const auto& [index, count] : counts_) out.emplace_back(Scale::lowestOf(index), count);
    return out;
}

bool SecondHistogram::add(int64_t lowest, int64_t count) {
    const size_t index = Scale::indexOf(lowest);
    if (Scale::lowestOf(index) != lowest || count < 0) return false;
    // A zero count succeeds without reaching addAt, which would insert an empty bucket that
    // buckets() would then list.
    return count == 0 || addAt(static_cast<uint16_t>(index), count);
}

std::string millisText(int64_t micros, int significant, int64_t exactBelow) {
    char text[48];
    if (micros < exactBelow) {
        std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
        return text;
    }
    // Rounded to `significant` digits, shown with as many decimals as they
    // reach below the point.
    const double ms = static_cast<double>(micros) / 1000.0;
    const int magnitude = static_cast<int>(std::floor(std::log10(ms)));
    const int decimals = significant - 1 - magnitude;
    const double unit = std::pow(10.0, -decimals);
    const double rounded = std::round(ms / unit) * unit;
    std::snprintf(text, sizeof text, "%.*f ms", std::max(decimals, 0), rounded);
    return text;
}

// The latency histogram: every value within its bucket's 1 %, percentiles
// of a known distribution, and merging as one run would have counted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "histogram.hpp"

namespace {

TEST(Histogram, EveryValueIsKnownToOnePercent) {
    for (int64_t v = 1; v < LatencyHistogram::lowestOf(LatencyHistogram::bucketCount - 1); v += 1 + v / 997) {
        const size_t i = LatencyHistogram::indexOf(v);
        ASSERT_LE(LatencyHistogram::lowestOf(i), v);
        ASSERT_GE(LatencyHistogram::highestOf(i), v);
        LatencyHistogram one;
        one.record(v);
        one.record(v + LatencyHistogram::highestOf(i) - v);  // the bucket's top, so max does not clip
        const double middle = static_cast<double>(one.percentile(0.0));
        ASSERT_LE(std::fabs(middle - static_cast<double>(v)) / static_cast<double>(v), 0.01) << v;
    }
    // Beyond the last bucket's start, values still count.
    LatencyHistogram huge;
    huge.record(INT64_MAX / 2);
    EXPECT_EQ(huge.count(), 1);
    EXPECT_EQ(huge.max(), INT64_MAX / 2);
}

TEST(Histogram, PercentilesOfAKnownMixAndTheirMerge) {
    // 90 % at 10 ms, 10 % at 100 ms, recorded on two "threads".
    LatencyHistogram a, b, one;
    for (int i = 0; i < 1000; ++i) {
        const int64_t micros = i % 10 == 9 ? 100'000 : 10'000;
        (i % 2 ? a : b).record(micros);
        one.record(micros);
    }
    a.merge(b);
    EXPECT_EQ(a.buckets(), one.buckets());
    EXPECT_EQ(a.count(), 1000);
    EXPECT_NEAR(a.percentile(0.50), 10'000, 100);
    EXPECT_NEAR(a.percentile(0.90), 10'000, 100);
    EXPECT_NEAR(a.percentile(0.99), 100'000, 1000);
    EXPECT_EQ(a.max(), 100'000);
    EXPECT_EQ(LatencyHistogram().percentile(0.5), 0);

    // The sparse form reads back into the same histogram.
    LatencyHistogram back;
    for (const auto& [lowest, count] : a.buckets()) ASSERT_TRUE(back.add(lowest, count));
    back.setMax(a.max());
    EXPECT_EQ(back.buckets(), a.buckets());
    EXPECT_EQ(back.percentile(0.99), a.percentile(0.99));
    EXPECT_FALSE(back.add(LatencyHistogram::lowestOf(200) + 1, 1));  // not a bucket's lowest
    EXPECT_FALSE(back.add(0, -1));
}

// A percentile is shown to no more digits than its bucket knows: exact
// microseconds below the exact range, three significant digits of the run's
// histogram above it, two of a second's.
TEST(Histogram, PercentilesAreShownToTheirBucketsPrecision) {
    const struct {
        int64_t micros;
        std::string run, second;
    } cases[] = {
        {0, "0.000 ms", "0.000 ms"},     {45, "0.045 ms", "0.045 ms"},    {412, "0.412 ms", "0.41 ms"},
        {3100, "3.10 ms", "3.1 ms"},     {4980735, "4980 ms", "5000 ms"}, {27'546, "27.5 ms", "28 ms"},
        {999'999, "1000 ms", "1000 ms"}, {120, "0.120 ms", "0.12 ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LatencyHistogram::shown(c.micros), c.run) << c.micros;
        EXPECT_EQ(SecondHistogram::shown(c.micros), c.second) << c.micros;
    }
}

// A second of the series: coarser, within 6.25 %, sparse, and adding up as
// the run's histogram does.
TEST(SecondHistogram, EveryValueIsKnownToItsBucketAndMergesAreExact) {
    using Scale = SecondHistogram::Scale;
    for (int64_t v = 1; v < Scale::lowestOf(Scale::bucketCount - 1); v += 1 + v / 97) {
        const size_t i = Scale::indexOf(v);
        ASSERT_LE(Scale::lowestOf(i), v);
        ASSERT_GE(Scale::highestOf(i), v);
        const double middle = static_cast<double>(Scale::middleOf(i));
        ASSERT_LE(std::fabs(middle - static_cast<double>(v)) / static_cast<double>(v), 0.0625) << v;
    }
    SecondHistogram a, b, one;
    for (int i = 0; i < 1000; ++i) {
        const int64_t micros = i % 10 == 9 ? 100'000 : 10'000 + i;
        (i % 2 ? a : b).record(micros);
        one.record(micros);
    }
    a.merge(b);
    EXPECT_EQ(a.buckets(), one.buckets());
    EXPECT_EQ(a.count(), 1000);
    EXPECT_NEAR(a.percentile(0.5), 10'500, 10'500 * 0.0625);
    EXPECT_NEAR(a.percentile(0.99), 100'000, 100'000 * 0.0625);
    SecondHistogram back;
    for (const auto& [lowest, count] : a.buckets()) ASSERT_TRUE(back.add(lowest, count));
    EXPECT_EQ(back.buckets(), a.buckets());
    EXPECT_FALSE(back.add(Scale::lowestOf(40) + 1, 1));
}

}  // namespace

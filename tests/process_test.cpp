// What the kernel says of a run's CPU time, read from its own text: the
// host's steal and a thread's wait for a CPU.
#include <gtest/gtest.h>

#include "load/cpu_time.hpp"
#include "run/process.hpp"

namespace {

TEST(Process, CpuTimesAndRunDelayAreRead) {
    const std::optional<CpuTimes> before =
        parseCpuTimes("cpu  100 5 50 800 10 0 5 30 0 0\ncpu0 50 2 25 400 5 0 2 15 0 0\n");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->total, 1000u);
    EXPECT_EQ(before->steal, 30u);
    const std::optional<CpuTimes> after = parseCpuTimes("cpu  200 5 100 1600 20 0 10 130 0 0\n");
    ASSERT_TRUE(after);
    EXPECT_DOUBLE_EQ(stealShare(*before, *after), 100.0 / 1065.0);
    EXPECT_EQ(stealShare(*after, *before), 0);  // no time between: nothing stolen
    // An old kernel's line has no steal column; anything else is no line.
    EXPECT_EQ(parseCpuTimes("cpu  1 2 3 4\n")->steal, 0u);
    EXPECT_FALSE(parseCpuTimes("intr 1 2 3\n"));
    EXPECT_FALSE(parseCpuTimes(""));
    EXPECT_DOUBLE_EQ(parseRunDelay("123456789 2500000000 77\n").value(), 2.5);
    EXPECT_FALSE(parseRunDelay("12\n"));
    EXPECT_GE(threadWaitSeconds(), 0);
}

}  // namespace

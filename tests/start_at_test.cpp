// RESOLVLOAD_START_AT: which texts are UTC times, and how long to wait.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "start_at.hpp"

namespace {

TEST(StartAt, UtcTimesAndTheWaitUntilThem) {
    struct Case {
        const char* text;
        std::optional<int64_t> millis;
    };
    const int64_t base = 1'798'200'000'000;  // 2026-12-25T12:00:00Z
    // Fractions are cut to whole milliseconds, so .123456 gives 123. Lower-case t and z pass, as
    // does +00:00, but another offset or no zone at all is refused. 29 February exists in 2028 and
    // not in 2027.
    for (const Case& c : std::vector<Case>{
             {"2026-12-25T12:00:00Z", base},
             {"2026-12-25t12:00:00z", base},
             {"2026-12-25T12:00:00.5Z", base + 500},
             {"2026-12-25T12:00:00.123456Z", base + 123},
             {"2026-12-25T12:00:00+00:00", base},
             {"1970-01-01T00:00:00Z", 0},
             {"2028-02-29T00:00:00Z", 1'835'395'200'000},
             {"2027-02-29T00:00:00Z", std::nullopt},
             {"2026-12-25T12:00:00", std::nullopt},
             {"2026-12-25T12:00:00+01:00", std::nullopt},
             {"2026-12-25 12:00:00Z", std::nullopt},
             {"2026-13-25T12:00:00Z", std::nullopt},
             {"2026-12-25T24:00:00Z", std::nullopt},
             {"2026-12-25T12:00:00.Z", std::nullopt},
             {"tomorrow", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(parseUtcTime(c.text), c.millis) << c.text;

    // The wait is the named time less the current one, both in milliseconds.
    EXPECT_EQ(startWait("2026-12-25T12:00:00Z", base - 1500).waitMillis, 1500);
    EXPECT_EQ(startWait("2026-12-25T12:00:00Z", base + 60'000).waitMillis, 0);  // passed: at once
    // Exactly one day, 86,400,000 ms, is still accepted; one millisecond more is refused.
    EXPECT_TRUE(startWait("2026-12-25T12:00:00Z", base - 86'400'000).error.empty());
    EXPECT_NE(startWait("2026-12-25T12:00:00Z", base - 86'400'001).error.find("more than a day away"),
              std::string::npos);
    // A text that does not parse gives an error, so a mistyped time can be told from one that has
    // passed, which waits 0 with no error expected.
    EXPECT_NE(startWait("noon", base).error.find("is no UTC time"), std::string::npos);
}

}  // namespace

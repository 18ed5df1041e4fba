#pragma once
// What a merge mixed that a reader of its one total would not see: runs of
// different names, thresholds or transports, runs that did not overlap,
// and runs that started later than they were asked to.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace companions {

// One record as it was read, by the input it came from.
struct RunSeen {
    std::string input;
    std::string host;
    std::optional<int64_t> thresholdMs;
    std::string transport;
    int64_t startMillis = 0;
    int64_t endMillis = 0;
    int64_t startAskedMillis = 0;  // 0: not asked
};

// A run that starts more than this after its asked moment started late.
inline constexpr int64_t lateStartMillis = 1000;

// Pure: one line for each thing the runs mix, naming the inputs.
std::vector<std::string> mixWarnings(std::span<const RunSeen> runs);

}  // namespace companions

/*
 * Compares the runs that went into a merge and returns one line of text for each way they differ.
 * A shared helper groups runs by host, threshold or transport and gives text only where a field
 * has two or more values. Median start and end times then give a typical span to measure each
 * run's overlap against, and lastly each start is held against its asked moment.
 */
#include "companions/mix_warnings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "quoted.hpp"

namespace companions {

namespace {

double secondsOf(int64_t millis) { return static_cast<double>(millis) / 1000.0; }

// The inputs of each value of a field, where the runs do not all share it:
// "www.a.test (a.json, b.json), www.b.test (c.json)".
template <typename Field>
std::optional<std::string> valuesWhereTheyDiffer(std::span<const RunSeen> runs, Field field) {
    std::map<std::string, std::vector<std::string>> inputsOf;
    for (const RunSeen& run : runs) {
        auto& inputs = inputsOf[field(run)];
        // An input that gave several runs with the same value is named once for it.
        if (std::find(inputs.begin(), inputs.end(), run.input) == inputs.end()) inputs.push_back(run.input);
    }
    if (inputsOf.size() < 2) return std::nullopt;
    std::string text;
    for (const auto& [value, inputs] : inputsOf) {
        if (!text.empty()) text += ", ";
        text += value + " (" + fmt::format("{}", fmt::join(inputs, ", ")) + ")";
    }
    return text;
}

// A run without a threshold counts as a value of its own, so "none" and "0 ms" differ.
std::string thresholdText(const RunSeen& run) {
    return run.thresholdMs ? std::to_string(*run.thresholdMs) + " ms" : "none";
}

}  // namespace

std::vector<std::string> mixWarnings(std::span<const RunSeen> runs) {
    std::vector<std::string> lines;
    if (auto hosts = valuesWhereTheyDiffer(runs, [](const RunSeen& r) { return quoted(r.host); }))
        lines.push_back("the runs resolved different names: " + *hosts);
    if (auto thresholds = valuesWhereTheyDiffer(runs, thresholdText))
        lines.push_back("the runs counted different thresholds (-l), summed as if one: " + *thresholds);
    if (auto transports = valuesWhereTheyDiffer(runs, [](const RunSeen& r) { return r.transport; }))
        lines.push_back("the runs used different transports: " + *transports);
    // This also guards the medians below: with no runs, size() - 1 would wrap round.
    if (runs.size() < 2) return lines;
    // Together: the fleet's typical run, from the median start to the
    // median end; a run that spends less than 90 % of its length in that is
    // apart from the others (one late pod names itself, not the fleet).
    std::vector<int64_t> starts, ends;
    for (const RunSeen& run : runs) {
        starts.push_back(run.startMillis);
        ends.push_back(run.endMillis);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    // The lower median where the count is even: runs of 0-60 s and 30-90 s give 0 to 60, so the
    // second has 30 of its 60 s inside and is named with 50 %.
    const int64_t from = starts[(starts.size() - 1) / 2], to = ends[(ends.size() - 1) / 2];
    std::vector<std::string> apart;
    for (const RunSeen& run : runs) {
        const int64_t length = run.endMillis - run.startMillis;
        const int64_t inside = std::max<int64_t>(std::min(to, run.endMillis) - std::max(from, run.startMillis), 0);
        // Whole-number arithmetic, so exactly 90 % is not apart; a run of no length is passed
        // over, which also keeps the division below from dividing by zero.
        if (length > 0 && inside * 10 < length * 9)
            apart.push_back(
                fmt::format("{} ({} % of its {:.1f} s)", run.input, inside * 100 / length, secondsOf(length)));
    }
    if (!apart.empty())
        lines.push_back(
            fmt::format("runs that did not load with the others (less than 90 % of their length in the "
                        "fleet's {:.1f} s): {}",
                        secondsOf(std::max<int64_t>(to - from, 0)), fmt::join(apart, ", ")));
    // Exactly lateStartMillis after the asked moment is still on time; 1001 ms is late.
    std::vector<std::string> late;
    for (const RunSeen& run : runs)
        if (run.startAskedMillis > 0 && run.startMillis - run.startAskedMillis > lateStartMillis)
            late.push_back(
                fmt::format("{} ({:.1f} s late)", run.input, secondsOf(run.startMillis - run.startAskedMillis)));
    if (!late.empty())
        lines.push_back("runs started later than their RESOLVLOAD_START_AT: " +
                        fmt::format("{}", fmt::join(late, ", ")));
    return lines;
}

}  // namespace companions

// What the report and the plots read of a merged record.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "record/record.hpp"

// Turns a record's figures into report lines and plot data. For a plot, addRunRates first fills
// one SecondRates from the runs, seriesPoints then joins those rates with the latencies in the
// merged series, and seriesColumns prints the resulting points while stageMarks labels them. The
// percentile and label lines need no rates and read their histograms directly. Histogram values
// are microseconds: the percentile line prints them as they are, the points and label lines divide
// by 1000.
std::string percentileLine(const LatencyHistogram& h) {
    std::string line = "latency percentiles\xEF\xBC\x9A";
    for (const auto& [name, q] : shownPercentiles) {
        line += name;
        line += '(';
        line += std::to_string(h.percentile(q));
        line += "us) ";
    }
    return line + "max(" + std::to_string(h.max()) + "us)\n";
}

// Adds to what `into` already holds, so runs sharing a wall-clock second sum. Each run is passed
// on its own, because a record has a single endMillis to cut its last second by.
void addRunRates(const RecordContent& run, SecondRates& into) {
    for (const auto& [at, second] : run.series) {
        double share = 1;  // of the second that the run was going
        // With an end at 10400, the second at 10000 has a share of 0.4, so 80 finished lookups
        // count as 200 a second. A second that begins after the end gets 0 and is skipped below;
        // an endMillis of 0 leaves every second whole.
        if (run.endMillis > 0 && run.endMillis < at + 1000)
            share = static_cast<double>(std::max<int64_t>(run.endMillis - at, 0)) / 1000.0;
        if (share < 0.1) continue;
        SecondRate& rate = into[wallClockSecondOf(at)];
        rate.finished += static_cast<double>(second.counts.finished) / share;
        rate.errors += static_cast<double>(second.counts.errors) / share;
    }
}

std::vector<SeriesPoint> seriesPoints(const RecordContent& c, const SecondRates& rates) {
    std::vector<SeriesPoint> points;
    if (c.series.empty()) return points;
    const int64_t first = c.series.begin()->first;
    std::optional<int64_t> previous;
    for (const auto& [at, second] : c.series) {
        // The rates are keyed by whole wall-clock seconds, so only series keys on whole seconds
        // are found; a second without a rate is not drawn.
        const auto rate = rates.find(at);
        if (rate == rates.end()) continue;
        // Measured from the last second drawn, so skipped seconds open a gap too. With first 0,
        // previous 3000 and at 7000, the gap stands at second 4 and the next point at 7. No gap is
        // put before the first point or after the last.
        if (previous && at - *previous > 1000)
            points.push_back({.second = (*previous - first) / 1000 + 1, .gap = true});
        previous = at;
        SeriesPoint point{.second = (at - first) / 1000,
                          .stage = second.stage,
                          .burst = second.burst,
                          .pause = second.pause > 0,
                          .started = second.counts.started,
                          .due = second.due};
        point.finished = rate->second.finished;
        point.errors = rate->second.errors;
        point.errorPercent = point.finished > 0 ? 100.0 * point.errors / point.finished : 0;
        const SecondHistogram& latency = second.counts.latency;
        point.p50Ms = static_cast<double>(latency.percentile(0.5)) / 1000.0;
        point.p99Ms = static_cast<double>(latency.percentile(0.99)) / 1000.0;
        point.maxMs = static_cast<double>(latency.max()) / 1000.0;
        for (const auto& [label, counts] : second.byEntry)
            point.entryMs[label] = {static_cast<double>(counts.latency.percentile(0.5)) / 1000.0,
                                    static_cast<double>(counts.latency.percentile(0.99)) / 1000.0};
        points.push_back(point);
    }
    return points;
}

std::vector<StageMark> stageMarks(const RecordContent& merged, const std::vector<SeriesPoint>& points) {
    std::vector<StageMark> marks;
    const SeriesPoint* previous = nullptr;
    for (const SeriesPoint& p : points) {
        // Gaps leave `previous` alone, so a stage that goes on after one is not marked again.
        if (p.gap || p.stage == 0) continue;
        const bool newStage = !previous || p.stage != previous->stage;
        const bool moved = newStage || p.burst != previous->burst || p.pause != previous->pause;
        previous = &p;
        if (!moved) continue;
        StageMark& mark = marks.emplace_back(StageMark{p.second, "", p.pause});
        const size_t index = static_cast<size_t>(p.stage - 1);
        // The order of these cases matters: a pause wins over a new stage, and a new stage's first
        // burst carries the stage's label, not "burst 1". Burst 1, pause, burst 2 of stage 1, then
        // stage 2 give stage 1's label, "pause", "burst 2" and stage 2's label.
        if (p.pause)
            mark.label = "pause";
        else if (!newStage)
            mark.label = "burst " + std::to_string(p.burst);
        else if (index < merged.stages.size())
            mark.label = merged.stages[index].label;
        else
            mark.label = "stage " + std::to_string(p.stage);
    }
    return marks;
}

std::string seriesColumns(const RecordContent& c, const SecondRates& rates) {
    std::string out = "#";
    for (std::string_view name : seriesColumnNames) {
        out += ' ';
        out += name;
    }
    out += "\n";
    for (const SeriesPoint& p : seriesPoints(c, rates)) {
        // A gap always has a real point after it, so two empty lines never meet; gnuplot would
        // take those as the start of another data set.
        if (p.gap) {
            out += "\n";
            continue;
        }
        char line[192];
        // The values must stay in the order of seriesColumnNames, which the heading line is made
        // from.
        std::snprintf(line, sizeof line, "%lld %.1f %.1f %.3f %.3f %.3f %.3f\n", static_cast<long long>(p.second),
                      p.finished, p.errors, p.p50Ms, p.p99Ms, p.maxMs, p.errorPercent);
        out += line;
    }
    return out;
}

std::string labelLines(const RecordContent& merged, std::string_view key) {
    const auto found = merged.byLabel.find(key);
    if (found == merged.byLabel.end()) return "";
    auto millis = [](int64_t micros) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
        return std::string(text);
    };
    std::string lines;
    for (const auto& [value, counts] : found->second) {
        // A value with no requests shows 0 % instead of dividing by zero.
        const double share =
            counts.requests > 0 ? 100.0 * static_cast<double>(counts.errors) / static_cast<double>(counts.requests) : 0;
        char errorShare[32];
        std::snprintf(errorShare, sizeof errorShare, "%.3f %%", share);
        lines += std::string(key) + "=" + value + ": " + std::to_string(counts.requests) + " requests, " +
                 std::to_string(counts.errors) + " errors (" + errorShare + "), p50 " +
                 millis(counts.latency.percentile(0.5)) + ", p99 " + millis(counts.latency.percentile(0.99)) +
                 ", max " + millis(counts.latency.max()) + "\n";
    }
    return lines;
}

// What the report and the plots read of a merged record.
#include <cstdio>

#include "record/record.hpp"

std::string percentileLine(const LatencyHistogram& h) {
    std::string line = "latency percentiles\xEF\xBC\x9A";
    for (const auto& [name, q] : shownPercentiles) {
        line += name;
        line += '(';
        // The histogram's values are microseconds and are printed unscaled. Each entry ends in a
        // space, so the maximum can follow the last one directly.
        line += std::to_string(h.percentile(q));
        line += "us) ";
    }
    return line + "max(" + std::to_string(h.max()) + "us)\n";
}

std::string seriesColumns(const RecordContent& c) {
    std::string out = "#";
    for (std::string_view name : seriesColumnNames) {
        out += ' ';
        out += name;
    }
    out += "\n";
    if (c.series.empty()) return out;
    // The map is not empty here, so its first key, in milliseconds, can serve as the zero of the
    // time column. With a first key of 5000, the key 8000 is written as 3. A second the map lacks
    // leaves a gap in that column, not a row of zeros.
    const int64_t first = c.series.begin()->first;
    for (const auto& [at, second] : c.series) {
        char line[128];
        std::snprintf(line, sizeof line, "%lld %lld %lld %.3f %.3f\n", static_cast<long long>((at - first) / 1000),
                      static_cast<long long>(second.counts.finished), static_cast<long long>(second.counts.errors),
                      static_cast<double>(second.counts.latency.percentile(0.5)) / 1000.0,
                      static_cast<double>(second.counts.latency.percentile(0.99)) / 1000.0);
        out += line;
    }
    return out;
}

std::string labelLines(const RecordContent& merged, std::string_view key) {
    // A key that the merged record does not have is no error: the result is empty text, which a
    // caller can append as it is.
    const auto found = merged.byLabel.find(key);
    if (found == merged.byLabel.end()) return "";
    auto millis = [](int64_t micros) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
        return std::string(text);
    };
    std::string lines;
    for (const auto& [value, counts] : found->second) {
        // A value with no requests shows a share of 0 instead of dividing by zero; 3 errors in 200
        // requests show as 1.500 %.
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

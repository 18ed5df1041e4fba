// What the report and the plots read of a merged record.
#include <cstdio>

#include "record/record.hpp"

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

std::string seriesColumns(const RecordContent& c) {
    std::string out = "#";
    for (std::string_view name : seriesColumnNames) {
        out += ' ';
        out += name;
    }
    out += "\n";
    if (c.series.empty()) return out;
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

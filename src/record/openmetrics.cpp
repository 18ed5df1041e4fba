// A record's figures in the OpenMetrics text format and in Prometheus's
// classic text format: the families the record's lists name, each with its
// samples together, in the order the lists first name them. The two differ
// only in a counter's family name: OpenMetrics names the family without
// the "_total" its sample has, the classic format names it as its sample
// (a reader of either takes a sample of any other name as a family of its
// own, untyped), and only OpenMetrics ends with "# EOF".
#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "record/fields.hpp"

namespace record {
namespace {

// A label value in OpenMetrics: backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += {'\\', c};
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string secondsOf(int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
    return text;
}

std::string joined(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + "," + b; }

class Metrics {
public:
    Metrics(bool classic, std::span<const std::string_view> leftOut) : classic_(classic), leftOut_(leftOut) {}

    std::string finish() const {
        std::string text;
        for (const Family& f : families_) {
            if (std::find(leftOut_.begin(), leftOut_.end(), f.name) != leftOut_.end()) continue;
            const std::string name = f.name + (classic_ && std::string_view(f.type) == "counter" ? "_total" : "");
            text.append("# TYPE ").append(name).append(" ").append(f.type).append("\n# HELP ").append(name);
            text.append(" ").append(f.help).append("\n");
            text += f.samples;
        }
        return classic_ ? text : text + "# EOF\n";
    }

    template <typename Body>
    void section(const char*, Need, Body&& body) {
        body();
    }
    void count(const char*, Need, Merge, const Metric& m, int64_t value) {
        if (m.name) sample(m, m.labels, std::to_string(value));
    }
    void number(const char*, Merge, const Metric& m, double value) {
        if (m.name) sample(m, m.labels, std::to_string(value));
    }
    // The library whose lookups were made, as the label of a gauge of 1
    // (within a stage or an entry, that group's).
    void text(const char* key, Merge, Empty, const std::string& value) {
        static constexpr Metric resolverInfo{"resolvload_resolver", "gauge",
                                             "The library whose lookups were made, as its label: always 1."};
        if (std::string_view(key) == "resolver" && !value.empty())
            sample(resolverInfo, "resolver=\"" + labelValue(value) + "\"", "1");
    }
    void stageKind(const char*, StageKind) {}
    void threshold(const char*, const std::optional<int64_t>&) {}
    void time(const char*, Merge, Empty, int64_t) {}
    void object(const char*, const std::string&) {}
    void meanMs(const char*, const StatsSnapshot&) {}
    void copyOf(const char*, const char*, int64_t) {}
    void bound(const char*, int64_t) {}
    void distribution(const char*, Need, const Metric& m, const LatencyHistogram& h) {
        if (!m.name) return;
        for (const auto& [name, q] : shownPercentiles) {
            char quantile[16];
            std::snprintf(quantile, sizeof quantile, "%g", q);
            sample(m, std::string("quantile=\"") + quantile + "\"", secondsOf(h.percentile(q)), "");
        }
        sample(m, "", secondsOf(h.sum()), "_sum");
        sample(m, "", std::to_string(h.count()), "_count");
        if (m.histogram) histogram({m.histogram, "histogram", m.help, m.labels}, h);
    }
    // Cumulative buckets at the fixed bounds, then +Inf, the sum and the count.
    void histogram(const Metric& m, const LatencyHistogram& h) {
        for (const int64_t bound : histogramBounds) {
            char le[32];
            std::snprintf(le, sizeof le, "le=\"%g\"", static_cast<double>(bound) / 1e6);
            sample(m, le, std::to_string(h.countAtMost(bound)), "_bucket");
        }
        sample(m, "le=\"+Inf\"", std::to_string(h.count()), "_bucket");
        sample(m, "", secondsOf(h.sum()), "_sum");
        sample(m, "", std::to_string(h.count()), "_count");
    }
    void keyedCounts(const char*, Empty, const Metric& m, const RunDetail::Counts& by) {
        if (!m.name) return;
        family(m);  // shown even when empty, so that a scraper knows it
        for (const auto& [key, count] : by)
            sample(m, std::string(m.labels) + "=\"" + labelValue(key) + "\"", std::to_string(count));
    }
    void smallCounts(const char*, const SmallCounts&) {}
    void rcodes(const char*, const Metric& m, const std::array<int64_t, 16>& byRcode) {
        for (size_t i = 0; i < byRcode.size(); ++i)
            if (byRcode[i] > 0) sample(m, std::string("rcode=\"") + rcodeNames[i] + "\"", std::to_string(byRcode[i]));
    }
    void servers(const char*, const std::map<std::string, resolver::ServerTally, std::less<>>& byServer) {
        for (const auto& [server, tally] : byServer) {
            labels_ = "server=\"" + labelValue(server) + "\"";
            describeServer(*this, tally);
        }
        labels_.clear();
    }
    void sometimes(const char*, Merge, int64_t) {}
    void labels(const char*, const Labels&) {}
    // Each label's values as a label of their samples.
    template <typename ByLabel>
    void byLabel(const char*, const ByLabel& byLabel) {
        static constexpr Metric requests{"resolvload_requests_by_label", "counter",
                                         "Resolutions finished, by a label of their runs."};
        static constexpr Metric errors{"resolvload_errors_by_label", "counter",
                                       "Resolutions that failed, by a label of their runs."};
        static constexpr Metric latency{"resolvload_latency_by_label_seconds", "summary",
                                        "Time of a whole resolution, by a label of their runs."};
        for (const auto& [name, values] : byLabel)
            for (const auto& [value, counts] : values) {
                labels_ = name + "=\"" + labelValue(value) + "\"";
                sample(requests, "", std::to_string(counts.requests));
                sample(errors, "", std::to_string(counts.errors));
                distribution("", Need::optional, latency, counts.latency);
            }
        labels_.clear();
    }
    // A workload's stages and entries: each group's figures as families of
    // their own (resolvload_stage_..., resolvload_entry_...), labelled with
    // the group's label, so that no sum over a family counts a lookup twice.
    template <typename Describe, typename Group>
    void groups(const char* key, Describe&& describe, const std::vector<Group>& groups) {
        const bool stages = std::string_view(key) == "stages";
        prefix_ = stages ? "resolvload_stage_" : "resolvload_entry_";
        for (const Group& group : groups) {
            labels_ = std::string(stages ? "stage" : "entry") + "=\"" + labelValue(group.label) + "\"";
            describe(*this, group);
        }
        prefix_.clear();
        labels_.clear();
    }
    void rules(const char*, const std::vector<RuleVerdict>&) {}
    template <typename ByEntry>
    void entrySeconds(const char*, const ByEntry&) {}
    void secondLatency(const char*, const char*, const char*, const SecondCounts&) {}
    // The lookups in flight at the end of the last second so far.
    void series(const char*, const char*, const char*, const std::map<int64_t, SeriesSecond>& series) {
        static constexpr Metric inFlight{"resolvload_in_flight", "gauge",
                                         "Resolutions in flight at the end of the last whole second."};
        if (!series.empty()) sample(inFlight, "", std::to_string(series.rbegin()->second.inFlight));
    }

private:
    struct Family {
        std::string name;
        const char* type;
        const char* help;
        std::string samples;
    };

    // Within a group, its families' names begin with the group's prefix.
    std::string nameOf(const Metric& m) const { return prefix_ + m.name; }
    Family& family(const Metric& m) {
        const std::string name = nameOf(m);
        for (Family& f : families_)
            if (f.name == name) return f;
        return families_.emplace_back(Family{name, m.type, m.help, ""});
    }
    // A counter's sample is its family's name with "_total".
    void sample(const Metric& m, const std::string& labels, const std::string& value) {
        sample(m, labels, value, std::string_view(m.type) == "counter" ? "_total" : "");
    }
    void sample(const Metric& m, const std::string& labels, const std::string& value, std::string_view suffix) {
        const std::string all = joined(labels_, labels);
        family(m).samples +=
            nameOf(m) + std::string(suffix) + (all.empty() ? "" : "{" + all + "}") + " " + value + "\n";
    }

    const bool classic_;
    const std::span<const std::string_view> leftOut_;
    std::vector<Family> families_;
    std::string labels_;  // of the server, label value or group whose figures are being shown
    std::string prefix_;  // of a group's families' names
};

}  // namespace
}  // namespace record

std::string openMetricsText(const RecordContent& c, std::span<const std::string_view> leftOut) {
    record::Metrics metrics(false, leftOut);
    record::describeRecord(metrics, c);
    return metrics.finish();
}

std::string prometheusText(const RecordContent& c, std::span<const std::string_view> leftOut) {
    record::Metrics metrics(true, leftOut);
    record::describeRecord(metrics, c);
    return metrics.finish();
}

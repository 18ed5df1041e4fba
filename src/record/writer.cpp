// The record as text: one writer for a run's record and a merged one.
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "record/fields.hpp"
#include "report.hpp"

namespace record {
namespace {

// Keys in the order written: the format first, so that a record is known
// by its first bytes.
using json = nlohmann::ordered_json;

// Each bucket becomes an array of two numbers: 3 values in the bucket that starts at 100 are
// written as [100,3]. The pair stays an array because its first element is a number, not a string.
template <typename Histogram>
json bucketsOf(const Histogram& h) {
    json buckets = json::array();
    for (const auto& [lowest, count] : h.buckets()) buckets.push_back({lowest, count});
    return buckets;
}

class Writer {
public:
    explicit Writer(json& root) : at_(&root) {}

    template <typename Body>
    void section(const char* key, Need, Body&& body) {
        json* outer = at_;
        at_ = &((*at_)[key] = json::object());
        body();
        at_ = outer;
    }
    void count(const char* key, Need, Merge, const Metric&, int64_t value) { (*at_)[key] = value; }
    void number(const char* key, Merge, const Metric&, double value) { (*at_)[key] = value; }
    void text(const char* key, Merge, Empty empty, const std::string& value) {
        if (value.empty() && empty == Empty::omit) return;
        (*at_)[key] = value.empty() && empty == Empty::null ? json(nullptr) : json(value);
    }
    void stageKind(const char* key, StageKind kind) { (*at_)[key] = stageKindName(kind); }
    void labels(const char* key, const Labels& labels) {
        if (labels.empty()) return;
        json out = json::object();
        for (const auto& [name, value] : labels) out[name] = value;
        (*at_)[key] = std::move(out);
    }
    template <typename ByLabel>
    void byLabel(const char* key, const ByLabel& byLabel) {
        if (byLabel.empty()) return;
        // Plain loop variables, not structured bindings: clang 14 does not
        // let a lambda capture those.
        section(key, Need::optional, [&] {
            for (const auto& label : byLabel)
                section(label.first.c_str(), Need::optional, [&] {
                    for (const auto& value : label.second)
                        section(value.first.c_str(), Need::optional, [&] { describeGroupCounts(*this, value.second); });
                });
        });
    }
    void sometimes(const char* key, Merge, int64_t value) {
        if (value > 0) (*at_)[key] = value;
    }
    // Written only where the run has any, each group under its label.
    template <typename Describe, typename Group>
    void groups(const char* key, Describe&& describe, const std::vector<Group>& groups) {
        if (groups.empty()) return;
        section(key, Need::optional, [&] {
            for (const Group& group : groups)
                section(group.label.c_str(), Need::optional, [&] { describe(*this, group); });
        });
    }
    template <typename ByEntry>
    void entrySeconds(const char* key, const ByEntry& byEntry) {
        if (byEntry.empty()) return;
        section(key, Need::optional, [&] {
            for (const auto& entry : byEntry)
                section(entry.first.c_str(), Need::optional, [&] { describeEntrySecond(*this, entry.second); });
        });
    }
    // In the order judged: the run's rule, then each stage's.
    void rules(const char* key, const std::vector<RuleVerdict>& rules) {
        if (rules.empty()) return;
        json list = json::array();
        json* outer = at_;
        for (const RuleVerdict& rule : rules) {
            json each = json::object();
            at_ = &each;
            describeRule(*this, rule);
            list.push_back(std::move(each));
        }
        at_ = outer;
        (*at_)[key] = std::move(list);
    }
    void threshold(const char* key, const std::optional<int64_t>& value) {
        (*at_)[key] = value ? json(*value) : json(nullptr);
    }
    void time(const char* key, Merge, Empty empty, int64_t millis) {
        if (millis != 0 || empty != Empty::omit) (*at_)[key] = utcTime(millis);
    }
    void object(const char* key, const std::string& value) {
        (*at_)[key] = value.empty() ? json::object() : json::parse(value, nullptr, false);
        if ((*at_)[key].is_discarded()) (*at_)[key] = json::object();
    }
    void meanMs(const char* key, const StatsSnapshot& totals) { (*at_)[key] = meanLatency(totals); }
    void copyOf(const char* key, const char*, int64_t value) { (*at_)[key] = value; }
    void bound(const char* key, int64_t boundRuns) { (*at_)[key] = boundRuns > 0; }
    void distribution(const char* name, Need, const Metric&, const LatencyHistogram& h) {
        json out = {{key::count, h.count()}, {key::sumUs, h.sum()}};
        for (const auto& [percentile, q] : shownPercentiles) out[percentile] = h.percentile(q);
        out[key::max] = h.max();
        out[key::buckets] = bucketsOf(h);
        (*at_)[name] = std::move(out);
    }
    // Keys counted 0 (an entry made for a failure that memory then ran out
    // for) say nothing and are left out; with Empty::omit, so is a breakdown
    // of nothing.
    void keyedCounts(const char* key, Empty empty, const Metric&, const RunDetail::Counts& by) {
        json out = json::object();
        for (const auto& [name, count] : by)
            if (count > 0) out[name] = count;
        if (!out.empty() || empty != Empty::omit) (*at_)[key] = std::move(out);
    }
    void smallCounts(const char* key, const SmallCounts& small) {
        json out = json::object();
        for (size_t i = 0; i < small.counts.size(); ++i)
            if (small.counts[i] > 0) out[smallCountKey(i)] = small.counts[i];
        (*at_)[key] = std::move(out);
    }
    void rcodes(const char* key, const Metric&, const std::array<int64_t, 16>& byRcode) {
        json out = json::object();
        for (size_t i = 0; i < byRcode.size(); ++i)
            if (byRcode[i] > 0) out[rcodeNames[i]] = byRcode[i];
        (*at_)[key] = std::move(out);
    }
    void servers(const char* key, const std::map<std::string, resolver::ServerTally, std::less<>>& byServer) {
        section(key, Need::optional, [&] {
            for (const auto& entry : byServer)
                section(entry.first.c_str(), Need::optional, [&] { describeServer(*this, entry.second); });
        });
    }
    void secondLatency(const char* p50, const char* p99, const char* max, const SecondCounts& second) {
        const SecondHistogram& h = second.latency;
        (*at_)[p50] = h.percentile(0.5);
        (*at_)[p99] = h.percentile(0.99);
        (*at_)[max] = h.max();
        (*at_)[key::buckets] = bucketsOf(h);
    }
    // The series goes last and is written one second at a time by
    // finish(), never whole as a document: a long run's seconds would
    // otherwise be held several times over at the end of the run.
    void series(const char* key, const char* seconds, const char* at, const std::map<int64_t, SeriesSecond>& series) {
        series_ = {key, seconds, at, &series};
    }

    // The record's text, the series last.
    std::string finish() {
        std::string text = jsonText(*at_);
        if (!series_.seconds) return text + "\n";
        // The record's closing brace gives way to the series, whose own
        // opening part is written as a document less its closing brace.
        text.pop_back();
        std::string opening = jsonText(json{{key::secondBuckets, secondBucketsNote}});
        opening.pop_back();
        text += ',';
        text += jsonText(json(series_.key));
        text += ':';
        text += opening;
        text += ',';
        text += jsonText(json(series_.secondsKey));
        text += ":[";
        bool first = true;
        for (const auto& [at, second] : *series_.seconds) {
            json entry = {{series_.at, utcTime(at)}};
            Writer writer(entry);
            describeSecond(writer, second);
            if (!first) text += ',';
            first = false;
            text += jsonText(entry);
        }
        return text + "]}}\n";
    }

private:
    json* at_;
    struct {
        const char* key = nullptr;
        const char* secondsKey = nullptr;
        const char* at = nullptr;
        const std::map<int64_t, SeriesSecond>* seconds = nullptr;
    } series_;
};

}  // namespace

// The last index gets a plus sign: if `last` were 8, index 7 would give "7" and index 8 "8+".
std::string smallCountKey(size_t i) { return std::to_string(i) + (i == SmallCounts::last ? "+" : ""); }

std::string text(const RecordContent& content) {
    json record = {{key::format, recordFormat}, {key::version, recordVersion}};
    Writer writer(record);
    describeRecord(writer, content);
    return writer.finish();
}

}  // namespace record

std::string utcTime(int64_t millis) {
    const time_t seconds = static_cast<time_t>(millis / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    // strftime returns the length without the terminator, so the milliseconds are written over it:
    // 1500 gives 1970-01-01T00:00:01.500Z.
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03lldZ", static_cast<long long>(millis % 1000));
    return text;
}

// The content is a temporary that lives until record::text returns, which is long enough for the
// series pointer the writer keeps.
std::string recordText(RunFacts facts) { return record::text(runContent(std::move(facts))); }

std::string mergedRecordText(const RecordContent& merged) { return record::text(merged); }

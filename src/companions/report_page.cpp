/*
 * Turns a merged record into the JSON that the report page's script reads, and puts that JSON with
 * the chart library into the page's template. The helpers each build one part of the data:
 * pageData gathers their results into a single object and returns it as text. reportPage takes
 * that text, not the record, so pageData has to run first. Nothing here keeps state between calls.
 */
#include "companions/report_page.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "companions/page_assets.hpp"
#include "json_text.hpp"
#include "record/fields.hpp"

namespace companions {
namespace {

using json = nlohmann::json;

// Values stay in the histogram's own unit; the callers name it in the key they store this under.
json percentiles(const LatencyHistogram& h) {
    json out = json::object();
    for (const auto& [name, q] : shownPercentiles) out[name] = h.percentile(q);
    out["max"] = h.max();
    out["count"] = h.count();
    return out;
}

// The columns that labels, names and stages have in common. Name and stage rows add their own keys
// to it with update(), which would overwrite a key of the same name.
json groupRow(const std::string& label, const GroupCounts& g) {
    return {{"label", label},
            {"requests", g.requests},
            {"errors", g.errors},
            {"expected", g.expected},
            {"p50_us", g.latency.percentile(0.5)},
            {"p99_us", g.latency.percentile(0.99)},
            {"max_us", g.latency.max()}};
}

// What a stage's lookups came to beyond those that finished, for its mark:
// "12 missed, 3 refused by the cap, 5 unfinished", or "".
std::string shortfallOf(const RecordContent& merged, const std::string& label) {
    for (const StageFigures& s : merged.stages) {
        if (s.label != label) continue;
        std::string text;
        // A count of zero adds nothing, not even a comma: 0 missed, 3 refused and 5 unfinished
        // give "3 refused by the cap, 5 unfinished".
        auto add = [&](int64_t count, const char* what) {
            if (count > 0) text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
        };
        add(s.missed, "missed");
        add(s.refusedByCap, "refused by the cap");
        add(s.unfinished, "unfinished");
        return text;
    }
    return "";
}

// The series by column, as the chart library takes it (a gap is null in
// every column, which it draws as a break), and where its stages, bursts
// and pauses begin. A schedule's due and started lookups a second are
// columns only where a schedule made any due.
json seriesData(const RecordContent& merged, const SecondRates& rates) {
    // The columns are parallel arrays: index i in each belongs to second[i], so each point must
    // add one element to each of them.
    json second = json::array(), finished = json::array(), errors = json::array(), share = json::array(),
         p50 = json::array(), p99 = json::array(), max = json::array(), due = json::array(), started = json::array(),
         marks = json::array();
    auto positive = [](double ms) { return ms > 0 ? json(ms) : json(nullptr); };  // a log axis has no 0
    const std::vector<SeriesPoint> points = seriesPoints(merged, rates);
    const bool scheduled = std::any_of(points.begin(), points.end(), [](const SeriesPoint& p) { return p.due > 0; });
    for (const SeriesPoint& p : points) {
        second.push_back(p.second);
        if (p.gap) {
            // A gap still adds its null to each column, which keeps the later seconds aligned;
            // only the second itself has a value.
            for (json* column : {&finished, &errors, &share, &p50, &p99, &max, &due, &started})
                column->push_back(nullptr);
            continue;
        }
        finished.push_back(p.finished);
        errors.push_back(p.errors);
        share.push_back(p.errorPercent);
        p50.push_back(positive(p.p50Ms));
        p99.push_back(positive(p.p99Ms));
        max.push_back(positive(p.maxMs));
        due.push_back(p.due);
        started.push_back(p.started);
    }
    // Without a schedule both columns become empty arrays, not rows of zeros, so they are the two
    // that can be shorter than "second".
    if (!scheduled) due = started = json::array();
    // Each entry's p50 and p99 a second, in the order of the names.
    json entries = json::array();
    for (const EntryFigures& entry : merged.names) {
        json p50s = json::array(), p99s = json::array();
        for (const SeriesPoint& p : points) {
            // An entry may have no figures in a second, which gives null like a gap does. The
            // iterator is read only where `has` is true, as it may be end().
            const auto found = p.entryMs.find(entry.label);
            const bool has = !p.gap && found != p.entryMs.end();
            p50s.push_back(has ? positive(found->second.first) : json(nullptr));
            p99s.push_back(has ? positive(found->second.second) : json(nullptr));
        }
        entries.push_back({{"label", entry.label}, {"p50_ms", p50s}, {"p99_ms", p99s}});
    }
    // A pause gets an empty note; the other marks find their stage's shortfall by label.
    for (const StageMark& mark : stageMarks(merged, points))
        marks.push_back({{"second", mark.second},
                         {"label", mark.label},
                         {"pause", mark.pause},
                         {"note", mark.pause ? "" : shortfallOf(merged, mark.label)}});
    return {{"second", second},   {"finished", finished}, {"errors", errors},    {"error_percent", share},
            {"p50_ms", p50},      {"p99_ms", p99},        {"max_ms", max},       {"due", due},
            {"started", started}, {"entries", entries},   {"stage_marks", marks}};
}

// The distribution in four bins a doubling, each at its lowest value in
// milliseconds: fine enough to show its modes, few enough to draw.
json histogramData(const LatencyHistogram& h) {
    // The bin is floor(4 * log2(lowest + 1)), where the + 1 puts a latency of 0 in bin 0 instead
    // of at minus infinity. A bucket from 1000 us gives 4 * 9.97 = 39.87, so bin 39, which is
    // drawn at (2^9.75 - 1) / 1000 = 0.86 ms. Bins that no bucket falls in are absent, and the map
    // keeps the rest in rising order.
    std::map<int, int64_t> bins;
    for (const auto& [lowest, count] : h.buckets())
        bins[static_cast<int>(std::floor(4 * std::log2(static_cast<double>(lowest) + 1)))] += count;
    json at = json::array(), counts = json::array();
    for (const auto& [bin, count] : bins) {
        at.push_back((std::exp2(bin / 4.0) - 1) / 1000.0);
        counts.push_back(count);
    }
    return {{"ms", at}, {"lookups", counts}};
}

json serverRows(const RecordContent& merged) {
    json rows = json::array();
    for (const auto& [server, tally] : merged.detail.queriesByServer) {
        json rcodes = json::object();
        // The reply code indexes both arrays, so rcodeNames has to follow the order of the tally
        // and be at least as long. Codes that never came are left out.
        for (size_t i = 0; i < tally.repliesByRcode.size(); ++i)
            if (tally.repliesByRcode[i] > 0) rcodes[record::rcodeNames[i]] = tally.repliesByRcode[i];
        rows.push_back({{"server", server},
                        {"udp_queries", tally.udpQueries},
                        {"tcp_queries", tally.tcpQueries},
                        {"timeouts", tally.timeouts},
                        {"truncated_to_tcp", tally.truncatedToTcp},
                        {"replies_by_rcode", rcodes}});
    }
    return rows;
}

json stageRows(const RecordContent& merged) {
    json rows = json::array();
    for (const StageFigures& s : merged.stages) {
        json row = groupRow(s.label, s.counts);
        // None of these keys is one that groupRow sets, so the update only adds.
        row.update({{"kind", stageKindName(s.kind)},
                    {"from", s.from},
                    {"to", s.to},
                    {"due", s.due},
                    {"started", s.started},
                    {"late", s.late},
                    {"refused_by_cap", s.refusedByCap},
                    {"missed", s.missed},
                    {"unfinished", s.unfinished}});
        rows.push_back(row);
    }
    return rows;
}

// Null tells the page that no rule was asked for, as distinct from one that did not hold. Any kind
// of outcome other than `held` gives false, with the clause and the reason beside it.
json verdictData(const std::optional<Verdict>& verdict) {
    if (!verdict) return nullptr;
    const CheckOutcome& o = verdict->outcome;
    return {
        {"rule", verdict->rule}, {"held", o.kind == CheckOutcome::Kind::held}, {"clause", o.clause}, {"why", o.why}};
}

// The rules the runs were judged by, each as verdictText says it.
json ruleRows(const RecordContent& merged) {
    json rows = json::array();
    for (const RuleVerdict& rule : merged.rules) {
        std::string line = verdictText({rule});
        // Drops the last character of the text; pop_back on an empty string would be undefined,
        // hence the test.
        if (!line.empty()) line.pop_back();
        rows.push_back({{"stage", rule.stage},
                        {"rule", rule.rule},
                        {"runs", rule.runs},
                        {"failed_runs", rule.failedRuns},
                        {"line", line}});
    }
    return rows;
}

// Text inside a <script> element ends at the first "</script": the data's
// "<" (only ever inside its strings) go as \u003c.
std::string scriptSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

// Goes character by character, so the "&" of an entity just written is not escaped again.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Replaces the first match only, and leaves the text as it is where the marker is not found. Text
// put in by one call is searched by the next, so the order of the calls matters.
void replaceOnce(std::string& text, std::string_view marker, std::string_view with) {
    const size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), with);
}

}  // namespace

// A build without the library has just the closing NUL here, which reads as an empty view.
bool havePageCharts() { return !embedded(chartScriptBytes).empty(); }

std::string pageData(const RecordContent& merged, const SecondRates& rates, const std::vector<Finding>& findings,
                     const std::optional<Verdict>& verdict) {
    // Each reason becomes a two-element array, [reason, count], in an outer array that keeps the
    // order of the record.
    json reasons = json::array();
    for (const auto& [reason, count] : merged.detail.failuresByReason) reasons.push_back({reason, count});
    // An object from label key to an array of rows, one row for each value of that key.
    json labels = json::object();
    for (const auto& [key, values] : merged.byLabel) {
        json rows = json::array();
        for (const auto& [value, counts] : values) rows.push_back(groupRow(value, counts));
        labels[key] = rows;
    }
    json names = json::array();
    for (const EntryFigures& e : merged.names) {
        json row = groupRow(e.label, e.counts);
        row.update({{"kind", e.kind}, {"weight", e.weight}, {"unfinished", e.unfinished}});
        names.push_back(row);
    }
    // The findings arrive as JSON text and are parsed, so that they nest as data and not as one
    // long string; text that does not parse would throw. Keys ending in _us hold microseconds,
    // while the series and the histogram use milliseconds.
    const json data = {{"runs", merged.runs},
                       {"host", merged.host},
                       {"start", utcTime(merged.startMillis)},
                       {"end", utcTime(merged.endMillis)},
                       {"transport", merged.transport},
                       {"resolver", merged.resolverName},
                       {"scenario", merged.scenario},
                       {"verdict", verdictData(verdict)},
                       {"rules", ruleRows(merged)},
                       {"findings", json::parse(findingsJson(findings))},
                       {"totals",
                        {{"requests", merged.totals.count},
                         {"errors", merged.totals.errCount},
                         {"threshold_count", merged.totals.timeoutCount},
                         {"client_bound_runs", merged.boundRuns}}},
                       {"lookup_us", percentiles(merged.detail.all)},
                       {"wire_us", percentiles(merged.detail.wireMicros)},
                       {"series", seriesData(merged, rates)},
                       {"histogram", histogramData(merged.detail.all)},
                       {"reasons", reasons},
                       {"servers", serverRows(merged)},
                       {"labels", labels},
                       {"names", names},
                       {"stages", stageRows(merged)}};
    return jsonText(data);
}

std::string reportPage(const std::string& data, const std::string& title) {
    std::string page(embedded(pageTemplateBytes));
    replaceOnce(page, "@TITLE@", htmlEscaped(title));
    // The library's licence stays with it, as it asks.
    replaceOnce(page, "/*@CHART_STYLE@*/", embedded(chartStyleBytes));
    replaceOnce(page, "/*@CHART_SCRIPT@*/",
                "/*\n" + std::string(embedded(chartLicenseBytes)) + "*/\n" + std::string(embedded(chartScriptBytes)));
    // The data goes in last: no replacement follows, so a marker spelled inside it stays plain
    // text.
    replaceOnce(page, "@DATA@", scriptSafe(data));
    return page;
}

}  // namespace companions

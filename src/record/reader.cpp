// A record read back: bounded before the JSON library sees it, every field
// the record's lists name checked, and the first that is wrong named.
#include <nlohmann/json.hpp>

#include "json_nesting.hpp"
#include "json_text.hpp"
#include "record/fields.hpp"
#include "report.hpp"
#include "start_at.hpp"

namespace record {
namespace {

using json = nlohmann::ordered_json;

// A value as an error line shows it: never longer than a line.
std::string shortDump(const json& value) {
    // A longer dump is cut to 57 bytes and "...", 60 in all.
    std::string text = jsonText(value);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

// Reads the fields the record's lists name from the object it is in,
// as "section.field" in what it says of the first that is wrong.
class Reader {
public:
    // Keeps a pointer to the document and a reference to the caller's error, so both must outlive
    // the reader. The error must be empty at the start, since an empty error is what ok() takes
    // for success.
    Reader(const json& root, std::string& error) : at_(&root), error_(error) {}

    bool ok() const { return error_.empty(); }
    // Keeps the first failure, so later ones that follow from it don't hide it. Returns false so
    // that a check can fail and return in one statement.
    bool fail(const std::string& what) {
        if (error_.empty()) error_ = what;
        return false;
    }
    // What the record said that is derived from other fields, for checks.
    std::optional<int64_t> meanSaid;
    // Kept apart from the content because readChecked weighs it against the count of bound runs
    // once all fields are read: true raises a count of 0 to 1, false sets the count to 0.
    bool boundSaid = false;

    template <typename Body>
    void section(const char* key, Need need, Body&& body) {
        // An optional part may be absent, but one that is there and not an object fails all the
        // same.
        const json* part = find(key);
        if (!part || !part->is_object()) {
            if (need == Need::required || part) fail(where(key) + " is missing or not an object");
            return;
        }
        within(key, part, body);
    }
    // An absent optional count leaves `out` as it was. A JSON null is not absent: it fails, as do
    // a negative number and one written as a fraction, such as 3.0.
    void count(const char* key, Need need, Merge, const Metric&, int64_t& out) {
        const json* found = find(key);
        if (!found && need == Need::optional) return;
        if (!found || !found->is_number_integer() || found->get<int64_t>() < 0)
            fail(where(key) + " is missing or not a count");
        else
            out = found->get<int64_t>();
    }
    void number(const char* key, Merge, const Metric&, double& out) {
        if (const json* found = find(key)) {
            if (!found->is_number())
                fail(where(key) + " is not a number");
            else
                out = found->get<double>();
        }
    }
    // Null counts as absent here, unlike in count(), and either leaves `out` unchanged.
    void text(const char* key, Merge, Empty, std::string& out) {
        if (const json* found = find(key); found && !found->is_null()) {
            if (!found->is_string())
                fail(where(key) + " is not text");
            else
                out = found->get<std::string>();
        }
    }
    void stageKind(const char* key, StageKind& out) {
        std::string name;
        text(key, Merge::same, Empty::text, name);
        if (const std::optional<StageKind> kind = stageKindNamed(name))
            out = *kind;
        else
            fail(where(key) + " is neither slots nor rate");
    }
    void threshold(const char* key, std::optional<int64_t>& out) {
        if (const json* found = find(key); found && !found->is_null()) {
            if (!found->is_number_integer())
                fail(where(key) + " is not a whole number");
            else
                out = found->get<int64_t>();
        }
    }
    // Lenient where the other fields are strict: text that is no UTC time gives 0 and a value that
    // is not text is passed over, neither failing the record. The times of a series are checked in
    // second() instead.
    void time(const char* key, Merge, Empty, int64_t& millis) {
        if (const json* found = find(key); found && found->is_string())
            millis = parseUtcTime(found->get<std::string>()).value_or(0);
    }
    // Kept as JSON text rather than taken apart; an empty object leaves `out` as if the field were
    // absent.
    void object(const char* key, std::string& out) {
        if (const json* found = find(key); found && found->is_object() && !found->empty()) out = found->dump();
    }
    // The mean goes to meanSaid and not into the snapshot, for contradiction() to compare with the
    // sum and the count. It is set only when the field is there, so that a mean left out is not
    // mistaken for a mean of 0.
    void meanMs(const char* key, StatsSnapshot&) {
        int64_t mean = 0;
        count(key, Need::optional, Merge::totals, unshown, mean);
        if (find(key)) meanSaid = mean;
    }
    void copyOf(const char*, const char*, int64_t&) {}
    void bound(const char* key, int64_t&) {
        if (const json* found = find(key); found && found->is_boolean()) boundSaid = found->get<bool>();
    }
    void distribution(const char* name, Need need, const Metric&, LatencyHistogram& into) {
        const json* part = find(name);
        if (!part && need == Need::optional) return;
        if (!part || !part->is_object()) {
            fail(where(name) + " is missing or not an object");
            return;
        }
        // Everything is read into a histogram of its own and merged last, so a distribution that
        // fails adds nothing to `into`. The maximum and the sum come from their own fields, set
        // after the buckets are known to add up to the count.
        within(name, part, [&] {
            int64_t count = 0, max = 0, sum = 0;
            this->count(key::count, Need::required, Merge::sum, unshown, count);
            this->count(key::max, Need::required, Merge::sum, unshown, max);
            this->count(key::sumUs, Need::optional, Merge::sum, unshown, sum);
            if (!ok()) return;
            LatencyHistogram read;
            if (!buckets(read, count)) return;
            read.setMax(max);
            read.addSum(sum);
            into.merge(read);
        });
    }
    void keyedCounts(const char* key, Empty, const Metric&, RunDetail::Counts& into) {
        eachCount(key, [&](const std::string& name, int64_t value) {
            into[name] += value;
            return true;
        });
    }
    void smallCounts(const char* key, SmallCounts& into) {
        eachCount(key, [&](const std::string& name, int64_t value) {
            // The keys are a closed set: one that matches none of them fails the record rather
            // than being dropped.
            for (size_t i = 0; i < into.counts.size(); ++i)
                if (smallCountKey(i) == name) return (into.counts[i] += value, true);
            return fail(where(name) + " is no count of them");
        });
    }
    void rcodes(const char* key, const Metric&, std::array<int64_t, 16>& into) {
        eachCount(key, [&](const std::string& name, int64_t value) {
            for (size_t i = 0; i < into.size(); ++i)
                if (name == rcodeNames[i]) return (into[i] += value, true);
            return fail(where(name) + " is no rcode");
        });
    }
    void servers(const char* key, std::map<std::string, resolver::ServerTally, std::less<>>& into) {
        section(key, Need::optional, [&] {
            // Within the body at_ is the object that section() has just entered, so its keys are
            // the servers. Each is then entered by name, which puts the server into the path of an
            // error.
            for (const auto& item : at_->items()) {
                const std::string& server = item.key();
                if (ok()) section(server.c_str(), Need::required, [&] { describeServer(*this, into[server]); });
            }
        });
    }
    void sometimes(const char* key, Merge merge, int64_t& into) { count(key, Need::optional, merge, unshown, into); }
    void labels(const char* key, Labels& into) {
        section(key, Need::optional, [&] {
            for (const auto& [name, value] : at_->items()) {
                if (!value.is_string()) {
                    fail(where(name) + " is not text");
                    return;
                }
                into[name] = value.template get<std::string>();
            }
        });
    }
    // Each label's values, each with its lookups, adding up as a group's.
    template <typename ByLabel>
    void byLabel(const char* key, ByLabel& into) {
        section(key, Need::optional, [&] {
            for (const auto& item : at_->items()) {
                const std::string& name = item.key();
                section(name.c_str(), Need::required, [&] {
                    for (const auto& entry : at_->items()) {
                        if (!ok()) return;
                        const std::string& value = entry.key();
                        GroupCounts counts;
                        section(value.c_str(), Need::required, [&] { describeGroupCounts(*this, counts); });
                        // Each request must have exactly one latency, and errors are a part of the
                        // requests: 3 requests with 2 latencies, or with 4 errors, are refused.
                        if (ok() && (counts.latency.count() != counts.requests || counts.errors > counts.requests))
                            fail(where(value) + " has latencies or errors that are not its requests'");
                        // Also reached after a failure, which does no harm to the result:
                        // readChecked returns no content once the reader has failed.
                        into[name][value].merge(counts);
                    }
                });
            }
        });
    }
    template <typename ByEntry>
    void entrySeconds(const char* key, ByEntry& into) {
        section(key, Need::optional, [&] {
            for (const auto& item : at_->items()) {
                if (!ok()) return;
                const std::string& label = item.key();
                // Read apart and merged only when it passed, so that a label already in `into` is
                // added to and not replaced.
                SecondCounts read;
                section(label.c_str(), Need::required, [&] { describeEntrySecond(*this, read); });
                if (ok() && read.errors > read.finished) fail(where(label) + " has more errors than lookups");
                if (ok()) into[label].merge(read);
            }
        });
    }
    // Each a rule that failed in no more of its runs than judged it.
    void rules(const char* key, std::vector<RuleVerdict>& into) {
        const json* list = find(key);
        if (!list) return;
        if (!list->is_array()) {
            fail(where(key) + " is not a list");
            return;
        }
        for (size_t i = 0; i < list->size() && ok(); ++i) {
            // List items have no key for section() to find, so they are entered through within()
            // under a name such as "rules[2]", which is then what an error shows.
            const std::string name = std::string(key) + "[" + std::to_string(i) + "]";
            if (!(*list)[i].is_object()) {
                fail(where(name) + " is not an object");
                return;
            }
            RuleVerdict rule;
            // Starts from 0 whatever the type's own default, so the check below compares the
            // failed runs with what the record says.
            rule.runs = 0;
            within(name, &(*list)[i], [&] { describeRule(*this, rule); });
            if (ok() && (rule.rule.empty() || rule.failedRuns > rule.runs))
                fail(where(name) + " has no rule, or more failed runs than runs");
            into.push_back(std::move(rule));
        }
    }
    // Each group under its label, its latencies adding up to its requests.
    template <typename Describe, typename Group>
    void groups(const char* key, Describe&& describe, std::vector<Group>& into) {
        section(key, Need::optional, [&] {
            for (const auto& item : at_->items()) {
                if (!ok()) return;
                Group group;
                // The label is the group's key in the document and not a field within it, so it is
                // set here and not by `describe`. The groups keep the document's order, as the
                // JSON type used is the ordered one.
                group.label = item.key();
                section(group.label.c_str(), Need::required, [&] { describe(*this, group); });
                const GroupCounts& counts = group.counts;
                if (ok() && (counts.latency.count() != counts.requests || counts.errors > counts.requests))
                    fail(where(group.label) + " has latencies or errors that are not its requests'");
                into.push_back(std::move(group));
            }
        });
    }
    // Relies on into.finished having been read before this call, since the buckets must add up to
    // it; the order of fields in the second's description matters for that. The buckets go
    // straight into into.latency, which must still be empty.
    void secondLatency(const char*, const char*, const char* max, SecondCounts& into) {
        int64_t most = 0;
        count(max, Need::required, Merge::sum, unshown, most);
        if (ok() && buckets(into.latency, into.finished)) into.latency.setMax(most);
    }
    void series(const char* key, const char* secondsKey, const char* atKey, std::map<int64_t, SeriesSecond>& into) {
        section(key, Need::optional, [&] {
            const json* seconds = find(secondsKey);
            if (!seconds || !seconds->is_array()) {
                fail(where(secondsKey) + " is missing");
                return;
            }
            // The loop ends at the first second that fails, as nothing read after it would be
            // used.
            for (size_t i = 0; i < seconds->size() && ok(); ++i) {
                const std::string name = std::string(secondsKey) + "[" + std::to_string(i) + "]";
                const json& entry = (*seconds)[i];
                if (!entry.is_object()) {
                    fail(where(name) + " is not an object");
                    return;
                }
                within(name, &entry, [&] { second(atKey, into); });
            }
        });
    }

private:
    // Returns null for an absent key, but a pointer to a JSON null for a key whose value is null;
    // callers that treat the two alike test for both. at_ must be an object.
    const json* find(const char* key) const {
        const auto found = at_->find(key);
        return found == at_->end() ? nullptr : &*found;
    }
    std::string where(std::string_view key) const {
        return section_.empty() ? std::string(key) : section_ + "." + std::string(key);
    }

    // Moves the reader into `part` while `body` runs, then back, so that nested sections build
    // paths such as "totals.requests". If `body` throws, the place is not restored, but readRecord
    // catches the exception outside and the reader is not used again.
    template <typename Body>
    void within(std::string_view key, const json* part, Body&& body) {
        const json* outer = at_;
        const std::string outerName = section_;
        at_ = part;
        section_ = where(key);
        body();
        at_ = outer;
        section_ = outerName;
    }

    // Stops at the first value that is no count or that `take` refuses. Values before it have been
    // taken by then, so `into` may be partly filled when the reader has failed.
    template <typename Take>
    void eachCount(const char* key, Take&& take) {
        section(key, Need::optional, [&] {
            for (const auto& [name, value] : at_->items()) {
                if (!value.is_number_integer() || value.template get<int64_t>() < 0) {
                    fail(where(name) + " is not a count");
                    return;
                }
                if (!take(name, value.template get<int64_t>())) return;
            }
        });
    }

    // Hands each pair to the histogram's own add, whose refusal fails the record too. The total is
    // compared with the count said beside it, so `into` must come in empty: buckets that total 5
    // beside a count of 6 are refused.
    template <typename Histogram>
    bool buckets(Histogram& into, int64_t count) {
        const json* buckets = find(key::buckets);
        if (!buckets || !buckets->is_array()) return fail(where(key::buckets) + " is missing");
        for (const json& bucket : *buckets) {
            if (!bucket.is_array() || bucket.size() != 2 || !bucket[0].is_number_integer() ||
                !bucket[1].is_number_integer() || !into.add(bucket[0].get<int64_t>(), bucket[1].get<int64_t>()))
                return fail(where(key::buckets) + " holds " + shortDump(bucket) + ", which is no bucket");
        }
        if (into.count() != count)
            return fail(where(key::buckets) + " add up to " + std::to_string(into.count()) + ", not its count " +
                        std::to_string(count));
        return true;
    }

    void second(const char* atKey, std::map<int64_t, SeriesSecond>& into) {
        const json* at = find(atKey);
        const std::optional<int64_t> millis =
            at && at->is_string() ? parseUtcTime(at->get<std::string>()) : std::nullopt;
        if (!millis) {
            fail(where(atKey) + " is missing or not a UTC time");
            return;
        }
        // Filled on its own first, so a second that fails leaves no entry in `into`.
        SeriesSecond read;
        describeSecond(*this, read);
        if (!ok()) return;
        // Entries with the same time become one second: counts, lookups in flight and lookups due
        // are added, while stage, burst and pause take the larger value. Two entries with 3 and 4
        // in flight give 7.
        SeriesSecond& second = into[*millis];
        second.counts.merge(read.counts);
        second.inFlight += read.inFlight;
        second.stage = std::max(second.stage, read.stage);
        second.burst = std::max(second.burst, read.burst);
        second.pause = std::max(second.pause, read.pause);
        second.due += read.due;
        for (const auto& [label, counts] : read.byEntry) second.byEntry[label].merge(counts);
    }

    // The object whose fields are being read; within() moves it, and it points into the document
    // given to the constructor.
    const json* at_;
    std::string section_;
    std::string& error_;
};

// Totals that contradict each other, or the distribution they come with:
// the field that is wrong, or "".
std::string contradiction(const StatsSnapshot& t, int64_t mean, const RunDetail& d) {
    // The order of the checks matters: each one returns at once, so the later ones can build on
    // what the earlier ones settled, and the first contradiction is the one named.
    const int64_t count = t.count;
    if (d.all.count() != count) return "latency_us.all.count is not totals.requests";
    if (t.errCount > count) return "totals.errors is above totals.requests";
    if (t.timeoutCount > count) return "totals.threshold_count is above totals.requests";
    if (count == 0 && (t.min != 0 || t.max != 0 || t.sum != 0 || mean != 0))
        return "totals has latencies but no requests";
    if (t.min > t.max) return "totals.min_ms is above totals.max_ms";
    // Whole-number division, rounded down: a sum of 10 over 3 requests must come with a mean of 3.
    // The test of count keeps it from dividing by zero.
    if (count > 0 && mean != t.sum / count) return "totals.mean_ms is not totals.sum_ms over totals.requests";
    // The numbers come from the document and may be huge, so the products are computed with
    // overflow checks, and an overflow counts as a contradiction. With min 2, max 9 and 3 requests
    // the sum must lie from 6 to 27.
    int64_t least = 0, most = 0;
    if (__builtin_mul_overflow(t.min, count, &least) || __builtin_mul_overflow(t.max, count, &most) || t.sum < least ||
        t.sum > most)
        return "totals.sum_ms does not lie between min and max times requests";
    if (d.failed.count() != t.errCount) return "latency_us.failed.count is not totals.errors";
    if (d.succeeded.count() + d.failed.count() != count)
        return "latency_us.succeeded and failed do not add up to latency_us.all";
    // Each latency is kept in microseconds and, rounded down, in milliseconds.
    int64_t sumFloor = 0, sumCeiling = 0, slack = 0;
    // Rounding down loses less than 1000 microseconds per request, so the exact sum may exceed the
    // millisecond sum by up to count times 1000. Latencies of 1900 and 2700 microseconds give 1 +
    // 2 = 3 ms, and their 4600 lies between 3000 and 5000.
    if (__builtin_mul_overflow(t.sum, 1000, &sumFloor) || __builtin_mul_overflow(count, 1000, &slack) ||
        __builtin_add_overflow(sumFloor, slack, &sumCeiling) || d.all.sum() < sumFloor || d.all.sum() > sumCeiling)
        return "latency_us.all.sum_us is not totals.sum_ms in microseconds";
    // Rounding down keeps the order of latencies, so the maximum needs no slack: 2700 microseconds
    // must come with exactly 2 ms.
    if (count > 0 && d.all.max() / 1000 != t.max) return "latency_us.all.max is not totals.max_ms in microseconds";
    return "";
}

// Deeper than any record nests (series.seconds[i].buckets[j] is the
// deepest): refused before the JSON library sees it, whose readers and
// writers recurse.
constexpr int maxNesting = 16;

bool nestsTooDeep(std::string_view text) {
    JsonNesting nesting;
    nesting.feed(text);
    // Exactly maxNesting levels still pass; one more is refused.
    return nesting.deepest > maxNesting;
}

std::optional<RecordContent> readChecked(std::string_view text, std::string& error) {
    // With exceptions turned off, bad JSON comes back as a discarded value. Later type errors
    // still throw, and readRecord catches them.
    const json record = json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        error = "not a JSON document";
        return std::nullopt;
    }
    // Format and version are checked before any field, so a document of another kind is refused as
    // such and not for some field it lacks. A format that is not text throws here.
    if (record.value(key::format, "") != recordFormat) {
        error = std::string(key::format) + " is not " + recordFormat;
        return std::nullopt;
    }
    // The key is looked for first because reading an absent key from a const JSON object is
    // undefined.
    if (!record.contains(key::version) || record[key::version] != recordVersion) {
        error = std::string(key::version) + " is not " + std::to_string(recordVersion);
        return std::nullopt;
    }
    RecordContent out;
    out.runs = 1;
    Reader read(record, error);
    describeRecord(read, out);
    if (!read.ok()) return std::nullopt;
    // A record written before bound_runs was counted says only whether.
    out.boundRuns = read.boundSaid ? std::max<int64_t>(out.boundRuns, 1) : 0;
    // Without a stated mean the computed one stands in, so that leaving the field out is not taken
    // for a mean of 0.
    const int64_t mean = read.meanSaid.value_or(meanLatency(out.totals));
    if (const std::string wrong = contradiction(out.totals, mean, out.detail); !wrong.empty()) {
        error = wrong;
        return std::nullopt;
    }
    return out;
}

}  // namespace
}  // namespace record

// Cheap bounds come first: size, then nesting, and only then the parse. The error is cleared
// because the reader takes any text left in it for a failure. On success it is still empty.
std::optional<RecordContent> readRecord(std::string_view text, std::string& error) {
    error.clear();
    if (text.size() > maxRecordBytes) {
        error = "larger than any record (" + std::to_string(maxRecordBytes >> 20) + " MiB)";
        return std::nullopt;
    }
    if (record::nestsTooDeep(text)) {
        error = "nested deeper than any record (" + std::to_string(record::maxNesting) + " levels)";
        return std::nullopt;
    }
    try {
        return record::readChecked(text, error);
    } catch (const nlohmann::json::exception&) {
        // A more exact message that the reader has already set is kept.
        if (error.empty()) error = "a field is of the wrong type";
        return std::nullopt;
    }
}

/*
 * Turns the figures of a load run into a one-line JSON record, reads records back with checks,
 * adds them up, and renders them as OpenMetrics text, a percentile line or columns by second.
 * RecordContent is the common form: recordText fills it from a run's facts, readRecord fills it
 * from text, and merge adds one to another. Both writers pass it to writeBody, dump the document
 * and let finishWithSeries splice the series into the text. Reading goes through Reader, whose
 * error string also tells an absent optional section from a wrong one.
 */
#include "record.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "json_nesting.hpp"

#include "report.hpp"
#include "start_at.hpp"

namespace {

// Keys in the order written: the format first, so that a record is known
// by its first bytes.
using json = nlohmann::ordered_json;

// Shared by the record's distributions, percentileLine and the OpenMetrics summaries, so an entry
// added here shows up in all three. The name is also the key in the record.
constexpr std::pair<const char*, double> percentiles[] = {
    {"p50", 0.50}, {"p90", 0.90}, {"p99", 0.99}, {"p99.9", 0.999}, {"p99.99", 0.9999}};

// Gives an array of pairs, [lowest value, count], the form Reader::buckets adds back one by one.
template <typename Histogram>
json bucketsOf(const Histogram& h) {
    json buckets = json::array();
    for (const auto& [lowest, count] : h.buckets()) buckets.push_back({lowest, count});
    return buckets;
}

// The percentiles are there for whoever looks at the record: Reader::distribution takes count,
// sum_us, max and the buckets, and leaves p50 and the rest unread, since a histogram can work them
// out again.
json distribution(const LatencyHistogram& h) {
    json out = {{"count", h.count()}, {"sum_us", h.sum()}};
    for (const auto& [name, q] : percentiles) out[name] = h.percentile(q);
    out["max"] = h.max();
    out["buckets"] = bucketsOf(h);
    return out;
}

const char* sourceName(resolver::Source source) { return source == resolver::Source::files ? "files" : "dns"; }

// Describes the run's resolver settings. readCheckedRecord takes nothing from this section, so a
// merged record has none.
json resolverConfig(const resolver::SystemConfig& config) {
    const resolver::ResolvConf& conf = config.resolv;
    json servers = json::array();
    for (const resolver::NameServer& server : conf.servers) servers.push_back(server.text);
    json sources = json::array();
    // Position i names status i of step.actions, so this order has to follow the index the actions
    // are stored under, and the list must have at least sourceStatusCount names or the loop below
    // reads past its end.
    static const char* const statuses[] = {"success", "notfound", "unavail", "tryagain"};
    for (const resolver::SourceStep& step : config.sources) {
        json actions = json::object();
        for (size_t i = 0; i < resolver::sourceStatusCount; ++i)
            actions[statuses[i]] = step.actions[i] == resolver::Action::returnResult ? "return" : "continue";
        sources.push_back({{"source", sourceName(step.source)}, {"actions", actions}});
    }
    return {{"sources", sources},
            {"hosts_file_readable", config.hostsReadable},
            {"servers", servers},
            {"search", conf.search},
            {"ndots", conf.ndots},
            {"timeout_s", conf.timeoutSeconds},
            {"attempts", conf.attempts},
            {"rotate", conf.rotate},
            {"single_request", conf.singleRequest},
            {"use_vc", conf.useVc},
            {"edns0", conf.edns0},
            {"no_aaaa", conf.noAaaa}};
}

// Where the client, not the resolver, set the numbers: its loop threads
// nearly out of CPU, or fewer requests in flight than the slots asked for.
std::string boundReason(const RunFacts& f, double busy) {
    // A negative number of connections counts as 0 slots, which switches the second test off.
    const int64_t slots = std::max<int64_t>(f.settings.connections, 0);
    // CPU is tested first, so a run short of both names the threads. The share is cut, not
    // rounded: 39 CPU seconds of four threads over 10 seconds are 0.975, shown as 97 %.
    if (busy >= 0.9)
        return "the loop threads used " + std::to_string(static_cast<int>(busy * 100)) + " % of their CPU time";
    // With 100 slots the limit is 90: a mean of 89.7 gives a reason and is shown as 89. A run with
    // no request counted, or with nothing but failures, gets no reason here.
    if (slots > 0 && f.meanInFlight < 0.9 * static_cast<double>(slots) && f.totals.count > 0 &&
        f.totals.errCount < f.totals.count)
        return "on average " + std::to_string(static_cast<int64_t>(f.meanInFlight)) + " of " + std::to_string(slots) +
               " slots were in flight";
    // Empty stands for a run the client did not hold back; contentOf derives boundRuns from it.
    return "";
}

// Indexed by the rcode, with a generic name for 11 to 15. serverTally writes these names as keys
// and Reader::serverTally looks them up again, so after a name is changed, records that hold the
// former one are refused.
const char* const rcodeNames[16] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                    "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE", "RCODE11",
                                    "RCODE12",  "RCODE13", "RCODE14",  "RCODE15"};

// The last slot's key carries a plus. The reader finds a slot by comparing against these keys, so
// writing and reading agree as long as both come through here.
std::string smallCountKey(size_t i) { return std::to_string(i) + (i == SmallCounts::last ? "+" : ""); }

json smallCounts(const SmallCounts& small) {
    // Slots at 0 are left out; the reader leaves a slot without a key at its starting value.
    json out = json::object();
    for (size_t i = 0; i < small.counts.size(); ++i)
        if (small.counts[i] > 0) out[smallCountKey(i)] = small.counts[i];
    return out;
}

json serverTally(const resolver::ServerTally& t) {
    json rcodes = json::object();
    for (size_t i = 0; i < t.repliesByRcode.size(); ++i)
        if (t.repliesByRcode[i] > 0) rcodes[rcodeNames[i]] = t.repliesByRcode[i];
    return {{"udp_queries", t.udpQueries}, {"tcp_queries", t.tcpQueries},          {"replies_by_rcode", rcodes},
            {"timeouts", t.timeouts},      {"truncated_to_tcp", t.truncatedToTcp}, {"ignored_replies", t.ignored}};
}

// Keys counted 0 (an entry made for a failure that memory then ran out
// for) say nothing and are left out.
json counts(const std::map<std::string, int64_t, std::less<>>& by) {
    json out = json::object();
    for (const auto& [key, count] : by)
        if (count > 0) out[key] = count;
    return out;
}

// The series goes last and is written one second at a time, never whole
// as a document: a long run's seconds would otherwise be held several
// times over at the end of the run.
void finishWithSeries(std::string& text, const std::map<int64_t, SeriesSecond>& series) {
    // dump() without an indent ends in the record's brace, so taking off one character reopens the
    // object; the last append closes the array, the series and the record again. The record must
    // already have a member, because the text added starts with a comma.
    text.pop_back();  // the record's closing brace
    text += R"(,"series":{"second_buckets":"log-linear, 8 per doubling: within 6.25 %","seconds":[)";
    bool first = true;
    // The map is ordered by time, so the seconds are written in ascending order.
    for (const auto& [at, second] : series) {
        const SecondCounts& c = second.counts;
        // The buckets go in beside the percentiles because the percentiles of two runs cannot be
        // added up, while bucket counts can.
        const json entry = {{"at", utcTime(at)},
                            {"started", c.started},
                            {"finished", c.finished},
                            {"errors", c.errors},
                            {"threshold_count", c.overThreshold},
                            {"in_flight", second.inFlight},
                            {"p50_us", c.latency.percentile(0.5)},
                            {"p99_us", c.latency.percentile(0.99)},
                            {"max_us", c.latency.max()},
                            {"buckets", bucketsOf(c.latency)}};
        if (!first) text += ',';
        first = false;
        text += entry.dump();
    }
    text += "]}}\n";
}

// Everything after the run and its resolver but the series, for a run as
// for a merge.
void writeBody(json& record, const RecordContent& c) {
    const StatsSnapshot& t = c.totals;
    // The caller has put format, version and run in already, and ordered_json keeps the order of
    // insertion. Of these fields the reader can do without mean_ms and in_flight_at_stop; the
    // others are required.
    record["totals"] = {{"requests", t.count},
                        {"errors", t.errCount},
                        {"min_ms", t.min},
                        {"max_ms", t.max},
                        {"mean_ms", meanLatency(t)},
                        {"sum_ms", t.sum},
                        {"threshold_count", t.timeoutCount},
                        {"in_flight_at_stop", c.inFlightAtStop}};
    record["latency_us"] = {{"all", distribution(c.detail.all)},
                            {"succeeded", distribution(c.detail.succeeded)},
                            {"failed", distribution(c.detail.failed)}};
    record["failures"] = {{"by_reason", counts(c.detail.failuresByReason)},
                          {"by_server", counts(c.detail.failuresByServer)}};
    json servers = json::object();
    for (const auto& [server, tally] : c.queriesByServer) servers[server] = serverTally(tally);
    record["queries"] = {{"by_server", servers},
                         {"per_lookup", smallCounts(c.detail.queriesPerLookup)},
                         {"names_per_lookup", smallCounts(c.detail.namesPerLookup)},
                         {"wire_us", distribution(c.detail.queries.wireMicros)}};
    record["client"] = {
        {"slots", c.slots},         {"mean_in_flight", c.meanInFlight}, {"loop_threads_busy", c.loopBusy},
        {"bound", c.clientBound()}, {"bound_reason", c.boundReason},    {"bound_runs", c.boundRuns}};
    record["lost_to_memory"] = {{"series", c.detail.lostToMemory.series},
                                {"breakdowns", c.detail.lostToMemory.breakdowns}};
}

// The series of one run: its seconds from the timer's start, each with
// the requests in flight at its end (all started so far less all
// finished).
std::map<int64_t, SeriesSecond> runSeries(RunFacts& f) {
    std::map<int64_t, SeriesSecond> series;
    // Carried from second to second: 5 started and 2 finished, then 1 started and 3 finished,
    // leave 3 and then 1 in flight.
    int64_t inFlight = 0;
    for (size_t i = 0; i < f.detail.seconds.size(); ++i) {
        SecondCounts& counts = f.detail.seconds[i];
        // Has to come before the next statement, which moves the counts away.
        inFlight += counts.started - counts.finished;
        // The key is the second's start on the wall clock: a run begun at 12:00:05.250 has its
        // third second at 12:00:07.250. The time is kept as it is here and cut to a whole second
        // in merge.
        series[f.startMillis + static_cast<int64_t>(i) * 1000] = {std::move(counts), std::max<int64_t>(inFlight, 0)};
    }
    // The entries have been moved from, so the list is emptied before contentOf passes the rest of
    // the detail on.
    f.detail.seconds = {};
    return series;
}

RecordContent contentOf(RunFacts& f) {
    RecordContent c;
    c.runs = 1;
    c.host = f.settings.host;
    c.slots = std::max<int64_t>(f.settings.connections, 0);
    c.loopThreads = f.loopThreads;
    c.startMillis = f.startMillis;
    c.endMillis = f.endMillis;
    c.totals = f.totals;
    c.inFlightAtStop = f.inFlightAtStop;
    // Goes before the detail is moved: runSeries takes the seconds out of f.detail and leaves it
    // without them.
    c.series = runSeries(f);
    c.detail = std::move(f.detail);
    if (f.config)
        for (size_t i = 0; i < f.config->resolv.servers.size() && i < f.detail.queries.servers.size(); ++i)
            c.queriesByServer[f.config->resolv.servers[i].text].merge(f.detail.queries.servers[i]);
    // The threads' CPU time over what they could have used: 36 CPU seconds by four threads in 10
    // seconds are 36 / 40 = 0.9, just enough for boundReason to name them. With no threads or no
    // time passed the share is 0, which avoids a division by zero.
    const double seconds = static_cast<double>(f.endMillis - f.startMillis) / 1000.0;
    c.loopBusy =
        f.loopThreads > 0 && seconds > 0 ? f.loopCpuSeconds / (static_cast<double>(f.loopThreads) * seconds) : 0;
    c.meanInFlight = f.meanInFlight;
    // Needs the loopBusy worked out above. A single run then counts as 0 or 1 bound runs, and
    // merge adds these up.
    c.boundReason = boundReason(f, c.loopBusy);
    c.boundRuns = c.boundReason.empty() ? 0 : 1;
    return c;
}

}  // namespace

// Adds `other` to this content. The statements that look at the old runs, loopThreads and
// boundRuns stand before the sums that change them, and have to stay there. False means that a sum
// failed; some fields may have changed by then, so the content is of no use afterwards.
bool RecordContent::merge(const RecordContent& other) {
    const std::optional<StatsSnapshot> sum = combine({{totals, 0}, {other.totals, 0}});
    if (!sum) return false;
    // A content with no runs yet takes the host and the times as they are; its own start would
    // otherwise take part in the minimum, and its own host would count as a different one.
    if (runs == 0) {
        host = other.host;
        startMillis = other.startMillis;
        endMillis = other.endMillis;
    } else {
        // Once two hosts differ the name is empty, and it stays so for the named hosts that
        // follow, as they differ from the empty name too.
        if (host != other.host) host.clear();
        startMillis = std::min(startMillis, other.startMillis);
        endMillis = std::max(endMillis, other.endMillis);
    }
    // A mean weighted by threads: 2 threads at 0.5 and 6 at 0.9 give (1 + 5.4) / 8 = 0.8. It needs
    // the thread count from before the merge, so it comes ahead of the sum of loopThreads.
    const double threads = static_cast<double>(loopThreads) + static_cast<double>(other.loopThreads);
    loopBusy =
        threads > 0
            ? (loopBusy * static_cast<double>(loopThreads) + other.loopBusy * static_cast<double>(other.loopThreads)) /
                  threads
            : 0;
    // Keeps the reason that came with the first bound run; later bound runs show up in the count
    // alone.
    if (boundRuns == 0) boundReason = other.boundReason;
    totals = *sum;
    // Added rather than averaged, as the slots are: two runs with 40 in flight each make 80.
    meanInFlight += other.meanInFlight;
    if (!addChecked(runs, other.runs) || !addChecked(slots, other.slots) ||
        !addChecked(loopThreads, other.loopThreads) || !addChecked(inFlightAtStop, other.inFlightAtStop) ||
        !addChecked(boundRuns, other.boundRuns) || !detail.merge(other.detail))
        return false;
    // Runs started within one second share their seconds: the series are
    // aligned on the wall clock's.
    for (const auto& [at, second] : other.series) {
        // Cuts the time to the whole second: entries at 12:00:05.250 and 12:00:05.900 both go to
        // 12:00:05.000. The seconds of a single run lie 1000 ms apart, so no two of them fall
        // together.
        SeriesSecond& into = series[at - at % 1000];
        if (!into.counts.merge(second.counts) || !addChecked(into.inFlight, second.inFlight)) return false;
    }
    for (const auto& [server, tally] : other.queriesByServer)
        if (!queriesByServer[server].merge(tally)) return false;
    return true;
}

std::string utcTime(int64_t millis) {
    const time_t seconds = static_cast<time_t>(millis / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    // strftime writes the part down to the seconds and returns its length, and the milliseconds
    // are put in right behind it: 1500 becomes 1970-01-01T00:00:01.500Z. Reader::second hands such
    // text to parseUtcTime, so the two have to agree on the form.
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03lldZ", static_cast<long long>(millis % 1000));
    return text;
}

// Takes the facts by value because contentOf moves their detail out.
std::string recordText(RunFacts f) {
    json record = {{"format", "resolvload-record"}, {"version", recordVersion}};
    // The duration, the threshold, the interrupting signal and the transport belong to a single
    // run; mergedRecordText writes none of them, and the reader does not ask for them.
    record["run"] = {{"runs", 1},
                     {"host", f.settings.host},
                     {"slots", std::max<int64_t>(f.settings.connections, 0)},
                     {"seconds", f.settings.duration},
                     {"threshold_ms", f.settings.limit},
                     {"start", utcTime(f.startMillis)},
                     {"end", utcTime(f.endMillis)},
                     {"interrupted_by", f.interruptedBy == 0 ? json(nullptr) : json(strsignal(f.interruptedBy))},
                     {"transport", f.transport},
                     {"loop_threads", f.loopThreads}};
    record["resolver"] = f.config ? resolverConfig(*f.config) : json::object();
    const RecordContent content = contentOf(f);
    writeBody(record, content);
    std::string text = record.dump();
    finishWithSeries(text, content.series);
    return text;
}

std::string mergedRecordText(const RecordContent& c) {
    json record = {{"format", "resolvload-record"}, {"version", recordVersion}};
    record["run"] = {{"runs", c.runs},
                     {"host", c.host},
                     {"slots", c.slots},
                     {"start", utcTime(c.startMillis)},
                     {"end", utcTime(c.endMillis)},
                     {"loop_threads", c.loopThreads}};
    writeBody(record, c);
    std::string text = record.dump();
    finishWithSeries(text, c.series);
    return text;
}

namespace {

// A value as an error line shows it: never longer than a line.
std::string shortDump(const json& value) {
    // 57 characters and three dots make 60, the most that is shown.
    std::string text = value.dump();
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

// Reading back: every field a merge adds up is checked, and the first that
// is wrong is named, as "section.field".
class Reader {
public:
    // Holds a reference, so the string has to outlive the reader. It must be empty at the start:
    // an empty string after a null from object() is taken to mean that the section was simply
    // absent.
    explicit Reader(std::string& error) : error_(error) {}

    // Returns false so that a check can end in a return of this call. Callers stop at the first
    // false, which keeps the first error from being overwritten.
    bool fail(const std::string& what) {
        error_ = what;
        return false;
    }
    // A whole number of at least 0.
    bool count(const json& object, const char* field, int64_t& out, const std::string& where) {
        // An unsigned number past the range of int64_t, such as 9223372036854775808, turns
        // negative in get and is refused along with the negative ones. 1.0 is refused too, because
        // the library keeps it as a floating-point number.
        const auto found = object.find(field);
        if (found == object.end() || !found->is_number_integer() || found->get<int64_t>() < 0)
            return fail(where + "." + field + " is missing or not a count");
        out = found->get<int64_t>();
        return true;
    }
    // The same, 0 when the field is not there.
    bool optionalCount(const json& object, const char* field, int64_t& out, const std::string& where) {
        // An absent field leaves `out` as it was, so what the caller put there beforehand is the
        // default: 1 for run.runs, for example.
        return !object.contains(field) || count(object, field, out, where);
    }
    // Null has two meanings: a required section that is absent, or one of the wrong type, sets the
    // error, while an absent optional one leaves it empty, so callers look at the error next. Here
    // `where` brings its own trailing dot, as in "queries.", unlike in the other methods. The
    // pointer leads into `parent` and is good as long as that document is.
    const json* object(const json& parent, const char* field, const std::string& where, bool required = true) {
        const auto found = parent.find(field);
        if (found != parent.end() && found->is_object()) return &*found;
        if (required || found != parent.end()) fail(where + field + " is missing or not an object");
        return nullptr;
    }
    // `into` has to come in empty: its count after the loop includes whatever it held before, and
    // is compared with the count the record states.
    template <typename Histogram>
    bool buckets(const json& part, Histogram& into, int64_t count, const std::string& where) {
        const auto buckets = part.find("buckets");
        if (buckets == part.end() || !buckets->is_array()) return fail(where + ".buckets is missing");
        for (const json& bucket : *buckets) {
            // The order of the tests matters: the elements are looked at once the size is known to
            // be 2, and add gets the numbers once both are known to be integers. add can refuse
            // the pair as well, with the same error.
            if (!bucket.is_array() || bucket.size() != 2 || !bucket[0].is_number_integer() ||
                !bucket[1].is_number_integer() || !into.add(bucket[0].get<int64_t>(), bucket[1].get<int64_t>()))
                return fail(where + ".buckets holds " + shortDump(bucket) + ", which is no bucket");
        }
        if (into.count() != count)
            return fail(where + ".buckets add up to " + std::to_string(into.count()) + ", not its count " +
                        std::to_string(count));
        return true;
    }
    bool distribution(const json& parent, const char* name, LatencyHistogram& into, const std::string& section) {
        const std::string where = section + "." + name;
        const json* part = object(parent, name, section + ".");
        if (!part) return false;
        int64_t count = 0, max = 0, sum = 0;
        // The local `count` hides the method of that name, hence this->.
        if (!this->count(*part, "count", count, where) || !this->count(*part, "max", max, where) ||
            !optionalCount(*part, "sum_us", sum, where))
            return false;
        // Read into a histogram of its own and merged at the end, so that `into` is left untouched
        // when a check fails.
        LatencyHistogram read;
        if (!buckets(*part, read, count, where)) return false;
        read.setMax(max);
        read.addSum(sum);
        into.merge(read);
        return true;
    }
    bool keyedCounts(const json& parent, const char* field, std::map<std::string, int64_t, std::less<>>& into,
                     const std::string& where) {
        const json* part = object(parent, field, where + ".", false);
        // An absent field is accepted and leaves `into` as it is; a field that is no object has
        // set the error, and the test turns that into false.
        if (!part) return error_.empty();
        for (const auto& [key, value] : part->items()) {
            if (!value.is_number_integer() || value.get<int64_t>() < 0)
                return fail(where + "." + field + "." + key + " is not a count");
            into[key] += value.get<int64_t>();
        }
        return true;
    }
    bool smallCounts(const json& parent, const char* field, SmallCounts& into) {
        // Goes through a plain map, then looks for the slot whose key smallCountKey would write.
        // The comparison is on the text, so "03" is refused, and so is a number beyond the last
        // slot.
        std::map<std::string, int64_t, std::less<>> read;
        if (!keyedCounts(parent, field, read, "queries")) return false;
        for (const auto& [key, value] : read) {
            size_t i = 0;
            while (i < into.counts.size() && smallCountKey(i) != key) ++i;
            if (i == into.counts.size())
                return fail(std::string("queries.") + field + "." + key + " is no count of them");
            into.counts[i] += value;
        }
        return true;
    }
    bool serverTally(const json& part, resolver::ServerTally& t, const std::string& where) {
        if (!count(part, "udp_queries", t.udpQueries, where) || !count(part, "tcp_queries", t.tcpQueries, where) ||
            !count(part, "timeouts", t.timeouts, where) || !count(part, "truncated_to_tcp", t.truncatedToTcp, where) ||
            !count(part, "ignored_replies", t.ignored, where))
            return false;
        std::map<std::string, int64_t, std::less<>> rcodes;
        if (!keyedCounts(part, "replies_by_rcode", rcodes, where)) return false;
        for (const auto& [name, value] : rcodes) {
            // The position found is the rcode: NXDOMAIN stops the search at 3 and its count goes
            // to repliesByRcode[3]. A name outside the table leaves i at 16.
            size_t i = 0;
            while (i < 16 && name != rcodeNames[i]) ++i;
            if (i == 16) return fail(where + ".replies_by_rcode." + name + " is no rcode");
            t.repliesByRcode[i] += value;
        }
        return true;
    }
    bool second(const json& entry, std::map<int64_t, SeriesSecond>& series, size_t i) {
        const std::string where = "series.seconds[" + std::to_string(i) + "]";
        if (!entry.is_object()) return fail(where + " is not an object");
        // contains has to come first, because [] on a const JSON object needs the key to be there.
        const std::optional<int64_t> at = entry.contains("at") && entry["at"].is_string()
                                              ? parseUtcTime(entry["at"].get<std::string>())
                                              : std::nullopt;
        if (!at) return fail(where + ".at is missing or not a UTC time");
        SeriesSecond read;
        SecondCounts& c = read.counts;
        int64_t max = 0;
        // `finished` is read before it is handed to buckets as the expected total: a second's
        // latencies are those of the requests finished in it. A second with 5 finished and buckets
        // adding up to 4 is refused.
        if (!count(entry, "started", c.started, where) || !count(entry, "finished", c.finished, where) ||
            !count(entry, "errors", c.errors, where) || !count(entry, "threshold_count", c.overThreshold, where) ||
            !count(entry, "in_flight", read.inFlight, where) || !count(entry, "max_us", max, where) ||
            !buckets(entry, c.latency, c.finished, where))
            return false;
        c.latency.setMax(max);
        SeriesSecond& into = series[*at];
        into.counts.merge(c);
        into.inFlight += read.inFlight;
        return true;
    }

private:
    std::string& error_;
};

// Totals that contradict each other, or the distribution they come with:
// the field that is wrong, or "".
std::string contradiction(const StatsSnapshot& t, int64_t mean, const RunDetail& d) {
    const int64_t count = t.count;
    if (t.errCount > count) return "totals.errors is above totals.requests";
    if (t.timeoutCount > count) return "totals.threshold_count is above totals.requests";
    if (count == 0 && (t.min != 0 || t.max != 0 || t.sum != 0 || mean != 0))
        return "totals has latencies but no requests";
    if (t.min > t.max) return "totals.min_ms is above totals.max_ms";
    // Whole-number division: 1000 ms over 3 requests have to come with a mean of 333. writeBody
    // stores what meanLatency returns, so that function and this line must round alike, or records
    // just written would be refused.
    if (count > 0 && mean != t.sum / count) return "totals.mean_ms is not totals.sum_ms over totals.requests";
    // Three requests with a minimum of 2 ms and a maximum of 5 ms can add up to 6 at the least and
    // 15 at the most. A product that does not fit into int64_t is refused as well.
    int64_t least = 0, most = 0;
    if (__builtin_mul_overflow(t.min, count, &least) || __builtin_mul_overflow(t.max, count, &most) || t.sum < least ||
        t.sum > most)
        return "totals.sum_ms does not lie between min and max times requests";
    // Together with the check of all.count in readCheckedRecord, this and the next test tie the
    // three distributions to the totals.
    if (d.failed.count() != t.errCount) return "latency_us.failed.count is not totals.errors";
    if (d.succeeded.count() + d.failed.count() != count)
        return "latency_us.succeeded and failed do not add up to latency_us.all";
    // Each latency is kept in microseconds and, rounded down, in milliseconds.
    int64_t sumFloor = 0, sumCeiling = 0, slack = 0;
    // Cutting to milliseconds takes less than 1000 us off each latency, so 3 requests with 10 ms
    // in total must have between 10000 and 13000 us. The overflow tests come first because the
    // bounds mean nothing after one.
    if (__builtin_mul_overflow(t.sum, 1000, &sumFloor) || __builtin_mul_overflow(count, 1000, &slack) ||
        __builtin_add_overflow(sumFloor, slack, &sumCeiling) || d.all.sum() < sumFloor || d.all.sum() > sumCeiling)
        return "latency_us.all.sum_us is not totals.sum_ms in microseconds";
    // A maximum of 12345 us has to come with a max_ms of 12.
    if (count > 0 && d.all.max() / 1000 != t.max) return "latency_us.all.max is not totals.max_ms in microseconds";
    return "";
}

// Deeper than any record nests (series.seconds[i].buckets[j] is the
// deepest): refused before the JSON library sees it, whose readers and
// writers recurse.
constexpr int maxNesting = 16;

// Scans the raw text without building a document. A record goes six levels deep (record, series,
// seconds, entry, buckets, pair), so new fields have room below the limit.
bool nestsTooDeep(std::string_view text) {
    JsonNesting nesting;
    nesting.feed(text);
    return nesting.deepest > maxNesting;
}

// format, version, totals and latency_us are required; the other sections may be absent and then
// leave the defaults. Totals and latencies are read before the rest because their comparison needs
// both. A wrong type met by value() leaves as an exception, so this is to be called through
// readRecord.
std::optional<RecordContent> readCheckedRecord(std::string_view text, std::string& error) {
    // The false turns exceptions off for parsing: text that is no JSON comes back as a discarded
    // value, which is tested below.
    const json record = json::parse(text, nullptr, false);
    Reader read(error);
    if (record.is_discarded() || !record.is_object()) {
        read.fail("not a JSON document");
        return std::nullopt;
    }
    // value gives the default for an absent key, so a document without a format is refused here by
    // the comparison.
    if (record.value("format", "") != "resolvload-record") {
        read.fail("format is not resolvload-record");
        return std::nullopt;
    }
    // No other version is converted: raising recordVersion makes the records written before it
    // unreadable.
    if (!record.contains("version") || record["version"] != recordVersion) {
        read.fail("version is not " + std::to_string(recordVersion));
        return std::nullopt;
    }
    RecordContent out;
    // A record that does not state its runs counts as one.
    out.runs = 1;
    if (const json* run = read.object(record, "run", "", false)) {
        if (!read.optionalCount(*run, "runs", out.runs, "run") ||
            !read.optionalCount(*run, "slots", out.slots, "run") ||
            !read.optionalCount(*run, "loop_threads", out.loopThreads, "run"))
            return std::nullopt;
        out.host = run->value("host", "");
        // A time that cannot be parsed becomes 0 and is no error, unlike the times in the series,
        // which serve as keys there.
        if (run->contains("start") && (*run)["start"].is_string())
            out.startMillis = parseUtcTime((*run)["start"].get<std::string>()).value_or(0);
        if (run->contains("end") && (*run)["end"].is_string())
            out.endMillis = parseUtcTime((*run)["end"].get<std::string>()).value_or(0);
    } else if (!error.empty()) {
        return std::nullopt;
    }
    const json* totals = read.object(record, "totals", "");
    if (!totals) return std::nullopt;
    StatsSnapshot& t = out.totals;
    if (!read.count(*totals, "requests", t.count, "totals") || !read.count(*totals, "errors", t.errCount, "totals") ||
        !read.count(*totals, "min_ms", t.min, "totals") || !read.count(*totals, "max_ms", t.max, "totals") ||
        !read.count(*totals, "sum_ms", t.sum, "totals") ||
        !read.count(*totals, "threshold_count", t.timeoutCount, "totals") ||
        !read.optionalCount(*totals, "in_flight_at_stop", out.inFlightAtStop, "totals"))
        return std::nullopt;
    const json* latency = read.object(record, "latency_us", "");
    if (!latency || !read.distribution(*latency, "all", out.detail.all, "latency_us") ||
        !read.distribution(*latency, "succeeded", out.detail.succeeded, "latency_us") ||
        !read.distribution(*latency, "failed", out.detail.failed, "latency_us"))
        return std::nullopt;
    // distribution has matched the buckets with the count stated beside them, so this test ties
    // the buckets to the totals.
    if (out.detail.all.count() != t.count) {
        read.fail("latency_us.all.count is not totals.requests");
        return std::nullopt;
    }
    int64_t mean = 0;
    if (!read.optionalCount(*totals, "mean_ms", mean, "totals")) return std::nullopt;
    // A record without mean_ms gets the computed mean, so its absence does not count as a
    // contradiction.
    if (!totals->contains("mean_ms")) mean = meanLatency(t);
    if (const std::string wrong = contradiction(t, mean, out.detail); !wrong.empty()) {
        read.fail(wrong);
        return std::nullopt;
    }
    if (const json* series = read.object(record, "series", "", false)) {
        const auto seconds = series->find("seconds");
        if (seconds == series->end() || !seconds->is_array()) {
            read.fail("series.seconds is missing");
            return std::nullopt;
        }
        for (size_t i = 0; i < seconds->size(); ++i)
            if (!read.second((*seconds)[i], out.series, i)) return std::nullopt;
    } else if (!error.empty()) {
        return std::nullopt;
    }
    if (const json* failures = read.object(record, "failures", "", false)) {
        if (!read.keyedCounts(*failures, "by_reason", out.detail.failuresByReason, "failures") ||
            !read.keyedCounts(*failures, "by_server", out.detail.failuresByServer, "failures"))
            return std::nullopt;
    } else if (!error.empty()) {
        return std::nullopt;
    }
    if (const json* queries = read.object(record, "queries", "", false)) {
        if (const json* servers = read.object(*queries, "by_server", "queries.", false)) {
            for (const auto& [server, tally] : servers->items()) {
                const std::string where = "queries.by_server." + server;
                if (!tally.is_object()) {
                    read.fail(where + " is not an object");
                    return std::nullopt;
                }
                if (!read.serverTally(tally, out.queriesByServer[server], where)) return std::nullopt;
            }
        }
        // A by_server of the wrong type skips the block above with the error set, so the error is
        // tested before more is read; an absent one goes on.
        if (!error.empty() || !read.smallCounts(*queries, "per_lookup", out.detail.queriesPerLookup) ||
            !read.smallCounts(*queries, "names_per_lookup", out.detail.namesPerLookup))
            return std::nullopt;
        // Without wire_us the histogram stays as it was; once the field is there, it is checked
        // like the latencies.
        if (queries->contains("wire_us") &&
            !read.distribution(*queries, "wire_us", out.detail.queries.wireMicros, "queries"))
            return std::nullopt;
    } else if (!error.empty()) {
        return std::nullopt;
    }
    if (const json* client = read.object(record, "client", "", false)) {
        const bool bound = client->value("bound", false);
        out.meanInFlight = client->value("mean_in_flight", 0.0);
        out.loopBusy = client->value("loop_threads_busy", 0.0);
        out.boundReason = client->value("bound_reason", "");
        // The default for a record that says it was bound but not in how many runs.
        int64_t boundRuns = bound ? 1 : 0;
        if (!read.optionalCount(*client, "bound_runs", boundRuns, "client")) return std::nullopt;
        // `bound` decides: a bound record counts at least 1, even if bound_runs says 0, and one
        // that is not bound counts 0 whatever bound_runs says.
        out.boundRuns = bound ? std::max<int64_t>(boundRuns, 1) : 0;
    } else if (!error.empty()) {
        return std::nullopt;
    }
    if (const json* lost = read.object(record, "lost_to_memory", "", false)) {
        if (!read.optionalCount(*lost, "series", out.detail.lostToMemory.series, "lost_to_memory") ||
            !read.optionalCount(*lost, "breakdowns", out.detail.lostToMemory.breakdowns, "lost_to_memory"))
            return std::nullopt;
    } else if (!error.empty()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<RecordContent> readRecord(std::string_view text, std::string& error) {
    // Text left over from an earlier call would make an absent optional section look like a failed
    // one.
    error.clear();
    // The cheaper tests come first: the length, then a scan for the depth, and the parser after
    // both. The shift by 20 turns bytes into MiB for the message.
    if (text.size() > maxRecordBytes) {
        error = "larger than any record (" + std::to_string(maxRecordBytes >> 20) + " MiB)";
        return std::nullopt;
    }
    if (nestsTooDeep(text)) {
        error = "nested deeper than any record (" + std::to_string(maxNesting) + " levels)";
        return std::nullopt;
    }
    try {
        return readCheckedRecord(text, error);
    } catch (const json::exception&) {
        // A field of the wrong type, read where a default was allowed.
        if (error.empty()) error = "a field is of the wrong type";
        return std::nullopt;
    }
}

// An entry looks like p50(1200us) with a space behind it, and the maximum closes the line.
std::string percentileLine(const LatencyHistogram& h) {
    std::string line = "latency percentiles\xEF\xBC\x9A";
    for (const auto& [name, q] : percentiles)
        line += std::string(name) + "(" + std::to_string(h.percentile(q)) + "us) ";
    return line + "max(" + std::to_string(h.max()) + "us)\n";
}

namespace {

// A label value in OpenMetrics: backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
    // A quote in a reason or a server name would otherwise end the label value early, and a line
    // feed would end the sample. Other characters pass unchanged.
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

// Six decimals keep the single microsecond: 1234567 gives 1.234567.
std::string seconds(int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
    return text;
}

// Builds OpenMetrics text by appending to one string, so the order of calls is the order of the
// output. family comes before the samples that belong to it, and these must stay together, as the
// format does not let families interleave. finish adds the closing EOF line to a copy and leaves
// the string itself open.
class Metrics {
public:
    void family(const char* name, const char* type, const char* help) {
        text_ += std::string("# TYPE ") + name + " " + type + "\n# HELP " + name + " " + help + "\n";
    }
    void sample(const std::string& name, const std::string& labels, const std::string& value) {
        text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    void sample(const std::string& name, const std::string& labels, int64_t value) {
        sample(name, labels, std::to_string(value));
    }
    void summary(const char* name, const char* help, const LatencyHistogram& h, const std::string& labels = "") {
        family(name, "summary", help);
        // The caller's labels stand before the quantile and need the comma; with none there is
        // nothing to separate.
        const std::string comma = labels.empty() ? "" : labels + ",";
        for (const auto& [label, q] : percentiles) {
            char quantile[16];
            // %g drops trailing zeros: 0.50 becomes 0.5, while 0.9999 keeps its four digits.
            std::snprintf(quantile, sizeof quantile, "%g", q);
            sample(name, comma + "quantile=\"" + quantile + "\"", seconds(h.percentile(q)));
        }
        // The sum is converted to seconds like the quantiles, as the family's unit asks; the count
        // stays a plain number.
        sample(std::string(name) + "_sum", labels, seconds(h.sum()));
        sample(std::string(name) + "_count", labels, h.count());
    }
    std::string finish() { return text_ + "# EOF\n"; }

private:
    std::string text_;
};

}  // namespace

// A counter's family is declared without _total and its samples carry the suffix, as OpenMetrics
// requires; a gauge uses one name for both. A family is declared even when it has no samples, as
// with failures in a run without them.
std::string openMetricsText(const RecordContent& c) {
    Metrics m;
    m.family("resolvload_runs", "gauge", "Runs merged into these figures.");
    m.sample("resolvload_runs", "", c.runs);
    m.family("resolvload_requests", "counter", "Resolutions finished.");
    m.sample("resolvload_requests_total", "", c.totals.count);
    m.family("resolvload_errors", "counter", "Resolutions that failed.");
    m.sample("resolvload_errors_total", "", c.totals.errCount);
    m.family("resolvload_threshold", "counter", "Resolutions at or over the threshold.");
    m.sample("resolvload_threshold_total", "", c.totals.timeoutCount);
    m.summary("resolvload_latency_seconds", "Time of a whole resolution.", c.detail.all);
    m.summary("resolvload_wire_seconds", "Time from a query's send to the kernel's receipt of its UDP reply.",
              c.detail.queries.wireMicros);
    m.family("resolvload_failures", "counter", "Failed resolutions by the reason their error line gave.");
    for (const auto& [reason, count] : c.detail.failuresByReason)
        m.sample("resolvload_failures_total", "reason=\"" + labelValue(reason) + "\"", count);
    m.family("resolvload_server_failures", "counter", "Failed resolutions by the server their error line named.");
    for (const auto& [server, count] : c.detail.failuresByServer)
        m.sample("resolvload_server_failures_total", "server=\"" + labelValue(server) + "\"", count);
    m.family("resolvload_queries", "counter", "Queries sent, by server and transport.");
    for (const auto& [server, t] : c.queriesByServer) {
        const std::string label = "server=\"" + labelValue(server) + "\"";
        m.sample("resolvload_queries_total", label + ",transport=\"udp\"", t.udpQueries);
        m.sample("resolvload_queries_total", label + ",transport=\"tcp\"", t.tcpQueries);
    }
    // A second pass over the servers, because reply samples may not stand among the query samples.
    // Rcodes counted 0 are left out, so a server without replies has no line in this family.
    m.family("resolvload_replies", "counter", "Replies taken, by server and rcode.");
    for (const auto& [server, t] : c.queriesByServer)
        for (size_t i = 0; i < t.repliesByRcode.size(); ++i)
            if (t.repliesByRcode[i] > 0)
                m.sample("resolvload_replies_total",
                         "server=\"" + labelValue(server) + "\",rcode=\"" + rcodeNames[i] + "\"", t.repliesByRcode[i]);
    // A row ties a family to the tally field its samples come from, through a pointer to member.
    // The loop below goes by family first and by server second, which keeps each family's samples
    // together; a further counter of this kind needs just another row.
    struct PerServer {
        const char* name;
        int64_t resolver::ServerTally::*field;
        const char* help;
    };
    const PerServer perServer[] = {
        {"resolvload_query_timeouts", &resolver::ServerTally::timeouts,
         "Queries unanswered when their exchange timed out."},
        {"resolvload_truncated_to_tcp", &resolver::ServerTally::truncatedToTcp,
         "Queries asked again over TCP after a truncated reply."},
        {"resolvload_ignored_replies", &resolver::ServerTally::ignored, "Replies for no query of their exchange."}};
    for (const auto& [name, field, help] : perServer) {
        m.family(name, "counter", help);
        for (const auto& [server, t] : c.queriesByServer)
            m.sample(std::string(name) + "_total", "server=\"" + labelValue(server) + "\"", t.*field);
    }
    m.family("resolvload_mean_in_flight", "gauge", "Resolutions in flight on average, over the runs together.");
    // to_string writes a double with six decimals: 12.5 becomes 12.500000.
    m.sample("resolvload_mean_in_flight", "", std::to_string(c.meanInFlight));
    m.family("resolvload_slots", "gauge", "Resolutions asked to be in flight, over the runs together.");
    m.sample("resolvload_slots", "", c.slots);
    m.family("resolvload_loop_threads_busy", "gauge", "The loop threads' CPU time over their run time.");
    m.sample("resolvload_loop_threads_busy", "", std::to_string(c.loopBusy));
    m.family("resolvload_client_bound_runs", "gauge", "Runs whose figures the client, not the resolver, set.");
    m.sample("resolvload_client_bound_runs", "", c.boundRuns);
    return m.finish();
}

std::string seriesColumns(const RecordContent& c) {
    std::string out = "# second finished errors p50_ms p99_ms\n";
    // The header stands alone for a record without a series; begin() below needs at least one
    // entry.
    if (c.series.empty()) return out;
    const int64_t first = c.series.begin()->first;
    // Counted from the first second in the series, whatever the run's start. A second missing from
    // the map gets no row: entries at 0, 1 and 3 seconds give the numbers 0, 1 and 3.
    for (const auto& [at, second] : c.series) {
        char line[128];
        // The times in the map are milliseconds and the latencies microseconds, hence both are
        // divided by 1000: a median of 1234 us is shown as 1.234.
        std::snprintf(line, sizeof line, "%lld %lld %lld %.3f %.3f\n", static_cast<long long>((at - first) / 1000),
                      static_cast<long long>(second.counts.finished), static_cast<long long>(second.counts.errors),
                      static_cast<double>(second.counts.latency.percentile(0.5)) / 1000.0,
                      static_cast<double>(second.counts.latency.percentile(0.99)) / 1000.0);
        out += line;
    }
    return out;
}

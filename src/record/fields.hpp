#pragma once
// The record's fields, each written once: its section and key, where its
// value lives in a RecordContent, whether a record must have it, how
// records merge it and the OpenMetrics family that shows it. The writer,
// the reader, the merge and the metrics are visitors of these lists, so a
// field added here is written, read back, merged and shown.
//
// A visitor `v` is called with the content(s) it works on, `c...`: one for
// the writer, the reader and the metrics, two (into, other) for the merge.
#include <cstdint>

#include "record/record.hpp"

namespace record {

enum class Need : uint8_t { optional, required };

// How records merge a field.
enum class Merge : uint8_t {
    sum,
    least,
    greatest,
    same,       // kept where every run has it alike; none otherwise
    totals,     // folded with the other totals: least and greatest of runs that finished any
    byThreads,  // a mean weighted by each run's loop threads
    first,      // the first run's that has one
};

// The family that shows a field in OpenMetrics, with the labels of its
// sample; none where `name` is null. A distribution may be shown a second
// time, as a histogram family of fixed buckets (histogramBounds), which a
// query can sum across runs as quantiles cannot be.
struct Metric {
    const char* name = nullptr;
    const char* type = nullptr;
    const char* help = nullptr;
    const char* labels = "";
    const char* histogram = nullptr;
};

// The upper bounds of a histogram family's buckets, in microseconds: 100 µs
// to 30 s, 1-2-5 in each decade (and 30 s, the longest a resolver's
// timeouts allow), each the same in every run so that buckets add up.
inline constexpr int64_t histogramBounds[] = {100,     200,     500,     1000,     2000,     5000,
                                              10000,   20000,   50000,   100000,   200000,   500000,
                                              1000000, 2000000, 5000000, 10000000, 20000000, 30000000};

inline constexpr Metric unshown{};

// How text that is empty is written: as "", as null, or not at all.
enum class Empty : uint8_t { text, null, omit };

// The per-second part of the series: each second as it is written, read
// and merged.
template <typename V, typename... C>
void describeSecond(V& v, C&... s) {
    v.count("started", Need::required, Merge::sum, unshown, s.counts.started...);
    v.count("finished", Need::required, Merge::sum, unshown, s.counts.finished...);
    v.count("errors", Need::required, Merge::sum, unshown, s.counts.errors...);
    v.count("threshold_count", Need::required, Merge::sum, unshown, s.counts.timeoutCount...);
    v.count("in_flight", Need::required, Merge::sum, unshown, s.inFlight...);
    v.sometimes("stage", Merge::greatest, s.stage...);
    v.sometimes("burst", Merge::greatest, s.burst...);
    v.sometimes("pause", Merge::greatest, s.pause...);
    v.sometimes("due", Merge::sum, s.due...);
    v.entrySeconds("entries", s.byEntry...);
    v.secondLatency("p50_us", "p99_us", "max_us", s.counts...);
}

// One entry's part of a second of the series.
template <typename V, typename... C>
void describeEntrySecond(V& v, C&... s) {
    v.count("finished", Need::required, Merge::sum, unshown, s.finished...);
    v.count("errors", Need::required, Merge::sum, unshown, s.errors...);
    v.secondLatency("p50_us", "p99_us", "max_us", s...);
}

// What the lookups of a stage or of an entry of the names came to. The
// metrics' names here are within a group's: resolvload_stage_... or
// resolvload_entry_..., labelled with the stage or the entry.
template <typename V, typename... C>
void describeGroupCounts(V& v, C&... g) {
    v.count("requests", Need::required, Merge::sum, {"requests", "counter", "Resolutions finished, of this group."},
            g.requests...);
    v.count("errors", Need::required, Merge::sum, {"errors", "counter", "Resolutions that failed, of this group."},
            g.errors...);
    v.count("expected", Need::optional, Merge::sum, unshown, g.expected...);
    v.keyedCounts("failures_by_reason", Empty::text, unshown, g.failuresByReason...);
    v.distribution("latency_us", Need::required,
                   {"latency_seconds", "summary", "Time of a whole resolution, of this group.", "", "lookup_seconds"},
                   g.latency...);
}

// One stage, by its label. What runs together ask for adds up, as their
// slots do.
template <typename V, typename... C>
void describeStage(V& v, C&... s) {
    v.stageKind("kind", s.kind...);
    v.text("resolver", Merge::same, Empty::omit, s.resolver...);
    v.number("from", Merge::sum, unshown, s.from...);
    v.number("to", Merge::sum, unshown, s.to...);
    v.number("seconds", Merge::first, unshown, s.seconds...);
    describeGroupCounts(v, s.counts...);
    v.count("due", Need::required, Merge::sum, {"due", "counter", "Lookups the stage's schedule made due so far."},
            s.due...);
    v.count("started", Need::required, Merge::sum, {"started", "counter", "Lookups of the stage started."},
            s.started...);
    v.count("late", Need::required, Merge::sum,
            {"late", "counter", "Lookups of the stage started more than 1 ms after their due time."}, s.late...);
    v.count("refused_by_cap", Need::required, Merge::sum,
            {"refused", "counter", "Lookups of the stage not started for the cap on lookups in flight."},
            s.refusedByCap...);
    v.count("missed", Need::optional, Merge::sum,
            {"missed", "counter", "Lookups of the stage neither started nor refused by the end of their burst."},
            s.missed...);
    v.count("unfinished", Need::optional, Merge::sum,
            {"unfinished", "gauge", "Lookups of the stage started and not finished (yet, or when the run ended)."},
            s.unfinished...);
    v.number("asked_rate", Merge::sum, unshown, s.askedRate...);
    v.number("achieved_rate", Merge::sum, unshown, s.achievedRate...);
    v.number("finished_rate", Merge::sum, unshown, s.finishedRate...);
    v.distribution("lateness_us", Need::required, unshown, s.lateness...);
}

// One entry of the names, by its label.
template <typename V, typename... C>
void describeEntry(V& v, C&... e) {
    v.text("kind", Merge::same, Empty::text, e.kind...);
    v.text("resolver", Merge::same, Empty::omit, e.resolver...);
    v.number("weight", Merge::first, unshown, e.weight...);
    describeGroupCounts(v, e.counts...);
    v.count("unfinished", Need::optional, Merge::sum,
            {"unfinished", "gauge", "Lookups of the entry started and not finished (yet, or when the run ended)."},
            e.unfinished...);
}

// A rule and its outcome; merged by the stage and the rule together.
template <typename V, typename... C>
void describeRule(V& v, C&... r) {
    v.text("stage", Merge::same, Empty::null, r.stage...);
    v.text("rule", Merge::same, Empty::text, r.rule...);
    v.count("runs", Need::required, Merge::sum, unshown, r.runs...);
    v.count("failed_runs", Need::required, Merge::sum, unshown, r.failedRuns...);
    v.text("clause", Merge::first, Empty::omit, r.clause...);
    v.text("why", Merge::first, Empty::omit, r.why...);
}

// What the queries sent to one server came to.
template <typename V, typename... C>
void describeServer(V& v, C&... t) {
    v.count("udp_queries", Need::required, Merge::sum,
            {"resolvload_queries", "counter", "Queries sent, by server and transport.", "transport=\"udp\""},
            t.udpQueries...);
    v.count("tcp_queries", Need::required, Merge::sum,
            {"resolvload_queries", "counter", "Queries sent, by server and transport.", "transport=\"tcp\""},
            t.tcpQueries...);
    v.rcodes("replies_by_rcode", {"resolvload_replies", "counter", "Replies taken, by server and rcode."},
             t.repliesByRcode...);
    v.count("timeouts", Need::required, Merge::sum,
            {"resolvload_query_timeouts", "counter", "Queries unanswered when their exchange timed out."},
            t.timeouts...);
    v.count("truncated_to_tcp", Need::required, Merge::sum,
            {"resolvload_truncated_to_tcp", "counter", "Queries asked again over TCP after a truncated reply."},
            t.truncatedToTcp...);
    v.count("ignored_replies", Need::required, Merge::sum,
            {"resolvload_ignored_replies", "counter", "Replies for no query of their exchange."}, t.ignored...);
}

// The run section: what was asked and how it went.
template <typename V, typename... C>
void describeRun(V& v, C&... c) {
    v.count("runs", Need::optional, Merge::sum, {"resolvload_runs", "gauge", "Runs merged into these figures."},
            c.runs...);
    v.text("host", Merge::same, Empty::text, c.host...);
    v.count("slots", Need::optional, Merge::sum,
            {"resolvload_slots", "gauge", "Resolutions asked to be in flight, over the runs together."}, c.slots...);
    v.count("seconds", Need::optional, Merge::greatest, unshown, c.seconds...);
    v.threshold("threshold_ms", c.thresholdMs...);
    v.time("start", Merge::least, Empty::text, c.startMillis...);
    v.time("start_asked", Merge::least, Empty::omit, c.startAskedMillis...);
    v.time("end", Merge::greatest, Empty::text, c.endMillis...);
    v.text("interrupted_by", Merge::same, Empty::null, c.interruptedBy...);
    v.text("transport", Merge::same, Empty::text, c.transport...);
    v.text("resolver", Merge::same, Empty::omit, c.resolverName...);
    v.text("io_uring_features", Merge::same, Empty::omit, c.ioUringFeatures...);
    v.count("loop_threads", Need::optional, Merge::sum, unshown, c.loopThreads...);
    v.text("scenario", Merge::same, Empty::omit, c.scenario...);
    v.text("seed", Merge::same, Empty::omit, c.seed...);
    v.labels("labels", c.labels...);
}

// The whole record but its format and version, in the order written; the
// series goes last, as a long run's is most of the record.
template <typename V, typename... C>
void describeRecord(V& v, C&... c) {
    v.section("run", Need::optional, [&] { describeRun(v, c...); });
    v.object("resolver", c.resolver...);
    v.section("totals", Need::required, [&] {
        v.count("requests", Need::required, Merge::totals, {"resolvload_requests", "counter", "Resolutions finished."},
                c.totals.count...);
        v.count("errors", Need::required, Merge::totals, {"resolvload_errors", "counter", "Resolutions that failed."},
                c.totals.errCount...);
        v.count("min_ms", Need::required, Merge::totals, unshown, c.totals.min...);
        v.count("max_ms", Need::required, Merge::totals, unshown, c.totals.max...);
        v.meanMs("mean_ms", c.totals...);
        v.count("sum_ms", Need::required, Merge::totals, unshown, c.totals.sum...);
        v.count("threshold_count", Need::required, Merge::totals,
                {"resolvload_threshold", "counter", "Resolutions at or over the threshold."}, c.totals.timeoutCount...);
        v.count("in_flight_at_stop", Need::optional, Merge::sum,
                {"resolvload_unfinished", "gauge", "Resolutions started that had not finished when the run ended."},
                c.inFlightAtStop...);
    });
    v.section("latency_us", Need::required, [&] {
        v.distribution(
            "all", Need::required,
            {"resolvload_latency_seconds", "summary", "Time of a whole resolution.", "", "resolvload_lookup_seconds"},
            c.detail.all...);
        v.distribution("succeeded", Need::required, unshown, c.detail.succeeded...);
        v.distribution("failed", Need::required, unshown, c.detail.failed...);
    });
    v.section("failures", Need::optional, [&] {
        v.keyedCounts(
            "by_reason", Empty::text,
            {"resolvload_failures", "counter", "Failed resolutions by the reason their error line gave.", "reason"},
            c.detail.failuresByReason...);
        v.keyedCounts("by_server", Empty::text,
                      {"resolvload_server_failures", "counter",
                       "Failed resolutions by the server their error line named.", "server"},
                      c.detail.failuresByServer...);
        v.keyedCounts("expected_by_reason", Empty::omit,
                      {"resolvload_expected_failures", "counter",
                       "Resolutions that failed as their workload expected (no errors), by reason.", "reason"},
                      c.detail.expectedByReason...);
    });
    v.section("queries", Need::optional, [&] {
        v.servers("by_server", c.detail.queriesByServer...);
        v.smallCounts("per_lookup", c.detail.queriesPerLookup...);
        v.smallCounts("names_per_lookup", c.detail.namesPerLookup...);
        v.distribution(
            "wire_us", Need::optional,
            {"resolvload_wire_seconds", "summary", "Time from a query's send to the kernel's receipt of its UDP reply.",
             "", "resolvload_query_wire_seconds"},
            c.detail.wireMicros...);
    });
    v.section("client", Need::optional, [&] {
        v.copyOf("slots", "run.slots", c.slots...);
        v.number("mean_in_flight", Merge::sum,
                 {"resolvload_mean_in_flight", "gauge", "Resolutions in flight on average, over the runs together."},
                 c.meanInFlight...);
        v.number("held_by_unfinished", Merge::sum, unshown, c.heldByUnfinished...);
        v.number("loop_threads_busy", Merge::byThreads,
                 {"resolvload_loop_threads_busy", "gauge", "The loop threads' CPU time over their run time."},
                 c.loopBusy...);
        v.number("loop_threads_waiting", Merge::byThreads, unshown, c.loopWaiting...);
        v.number("steal", Merge::byThreads, unshown, c.steal...);
        v.bound("bound", c.boundRuns...);
        v.text("bound_reason", Merge::first, Empty::text, c.boundReason...);
        v.text("delayed_reason", Merge::first, Empty::omit, c.delayedReason...);
        v.count("bound_runs", Need::optional, Merge::sum,
                {"resolvload_client_bound_runs", "gauge", "Runs whose figures the client, not the resolver, set."},
                c.boundRuns...);
    });
    v.section("lost_to_memory", Need::optional, [&] {
        v.count("series", Need::optional, Merge::sum, unshown, c.detail.lostToMemory.series...);
        v.count("breakdowns", Need::optional, Merge::sum, unshown, c.detail.lostToMemory.breakdowns...);
    });
    v.byLabel("by_label", c.byLabel...);
    v.groups(
        "stages", [](auto& each, auto&... s) { describeStage(each, s...); }, c.stages...);
    v.groups(
        "names", [](auto& each, auto&... e) { describeEntry(each, e...); }, c.names...);
    v.rules("rules", c.rules...);
    v.series("series", "seconds", "at", c.series...);
}

// The keys inside a distribution (beside its shownPercentiles) and inside
// a second of the series.
namespace key {
inline constexpr const char* format = "format";
inline constexpr const char* version = "version";
inline constexpr const char* count = "count";
inline constexpr const char* sumUs = "sum_us";
inline constexpr const char* max = "max";
inline constexpr const char* buckets = "buckets";
inline constexpr const char* secondBuckets = "second_buckets";
}  // namespace key

// The rcode names of replies_by_rcode, by number.
inline constexpr const char* rcodeNames[16] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                               "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE", "RCODE11",
                                               "RCODE12",  "RCODE13", "RCODE14",  "RCODE15"};

// The key of SmallCounts' entry i: "0" ... "31", "32+".
std::string smallCountKey(size_t i);

// The text of series.second_buckets: how close a second's percentiles are.
inline constexpr const char* secondBucketsNote = "log-linear, 8 per doubling: within 6.25 %";

}  // namespace record

// What the merger names in a record (findings), the series as drawn, and
// the page's data: each finding from the numbers that show it, none from
// a clean run or from numbers that only look alike.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "companions/findings.hpp"
#include "companions/report_page.hpp"
#include "companions/series_plot.hpp"
#include "record/record.hpp"

namespace {

using namespace companions;

// Builds run records in memory and checks what is derived from them: the findings, the points and
// gnuplot script of the series, and the data and HTML of the report page. The findings tests start
// from one clean record and change only the figures that a case is about, so whatever is found
// comes from that change. The series tests also gather rates run by run with addRunRates before
// asking for points. The page test takes the whole path, from record through findings, rates and
// verdict to JSON and then to the page. This start time is a whole second, 2027-01-15T08:00:00Z,
// which lets expected texts name exact times.
constexpr int64_t startMillis = 1'800'000'000'000;

// Ten seconds of 1000 lookups a second at 300 µs, all answered by one
// server: nothing to find.
RecordContent cleanRun() {
    // The figures agree with one another: 10 seconds of 1000 lookups make 10,000, and two queries
    // each make the 20,000 UDP queries and 20,000 replies of the server. A case that changes one
    // figure has to change those tied to it, or accept the mismatch as part of the case.
    RecordContent r;
    r.runs = 1;
    r.host = "www.load.test";
    r.slots = 10;
    r.resolver = R"({"servers":["127.0.0.2:53"],"search":[],"ndots":1,"timeout_s":1,"attempts":2})";
    r.startMillis = startMillis;
    r.endMillis = startMillis + 10'000;
    for (int i = 0; i < 10; ++i) {
        // The series is keyed by the time in milliseconds at which a second begins; indexing
        // creates the entry.
        SeriesSecond& second = r.series[startMillis + 1000 * i];
        second.counts.started = second.counts.finished = 1000;
        for (int j = 0; j < 1000; ++j) second.counts.latency.record(300);
    }
    for (int j = 0; j < 10'000; ++j) {
        r.detail.all.record(300);
        r.detail.namesPerLookup.count(1);
        r.detail.queriesPerLookup.count(2);
    }
    r.totals.count = 10'000;
    // The key is spelled as in the resolver settings above. Cases index the same string to change
    // this tally, and any other string adds a second server.
    resolver::ServerTally& server = r.detail.queriesByServer["127.0.0.2:53"];
    server.udpQueries = 20'000;
    server.repliesByRcode[0] = 20'000;
    return r;
}

// Adds lookups on top of those already there, so shares are taken of the larger total: 55 more
// make 55 of 10,055, or 0.547 %. Only the latency histogram and the total grow; the series, the
// names and queries per lookup and the server tallies stay as they were.
void lookupsAt(RecordContent& r, int64_t micros, int64_t count) {
    for (int64_t i = 0; i < count; ++i) r.detail.all.record(micros);
    r.totals.count += count;
}

// Keeps the order of the findings, so comparing the result with a list checks their order as well
// as their presence.
std::vector<std::string> kindsOf(const std::vector<Finding>& findings) {
    std::vector<std::string> kinds;
    for (const Finding& f : findings) kinds.push_back(f.kind);
    return kinds;
}

// Cases come in pairs where they can: one whose numbers just earn a finding, and one that
// resembles it but must yield nothing.
TEST(Findings, EachFromTheNumbersThatShowItAndNoneFromLookalikes) {
    // A case changes a fresh clean record through its function. Only the first finding's facts are
    // compared; later findings are checked by kind alone.
    struct Case {
        const char* what;
        std::function<void(RecordContent&)> change;
        std::vector<std::string> kinds;  // found, in order
        std::string facts;               // in the first finding's facts
    };
    const std::vector<Case> cases{
        {"a clean run", [](RecordContent&) {}, {}, ""},
        {"lookups at the timeout and at twice it",
         [](RecordContent& r) {
             // Latencies lie a little over 1 s and 2 s, as a lookup that waits out a timeout also
             // needs time for its retry. Both groups count towards the 55, and the facts list them
             // apart.
             lookupsAt(r, 1'000'400, 50);
             lookupsAt(r, 2'000'900, 5);
             r.detail.queriesByServer["127.0.0.2:53"].timeouts = 60;
         },
         {"timeouts"},
         "55 lookups (0.547 %) took the timeout of 1 s or a multiple (1 s: 50, 2 s: 5); queries left unanswered: "
         "127.0.0.2:53 60 of 20000"},
        {"runs whose settings differ: the timeout most lookups took",
         [](RecordContent& r) {
             r.resolver = "";
             // With no single timeout to go by, 3 s is chosen because 40 lookups took it against
             // 20 at 6 s. The 6 s group then counts as a multiple, giving 60 of 10,060, or 0.596
             // %.
             lookupsAt(r, 3'000'400, 40);
             lookupsAt(r, 6'000'400, 20);
         },
         {"timeouts"},
         "60 lookups (0.596 %) took the timeout of 3 s (the runs' settings differ: the timeout most took) or a "
         "multiple (3 s: 40, 6 s: 20)"},
        {"a client-bound run's timeouts may be its own",
         [](RecordContent& r) {
             // No server tally has timeouts here, so the facts leave out the unanswered queries.
             // The bound run adds its own finding and also changes the wording of the first.
             lookupsAt(r, 1'000'400, 10);
             r.boundRuns = 1;
         },
         {"timeouts", "client-bound"},
         "10 lookups (0.0999 %) took the timeout of 1 s or a multiple (1 s: 10); the client was the bottleneck, so "
         "its own delay in reading replies may have outlasted the timeout"},
        {"a slow server is no timeout (1.5 s, past the timeout's window)",
         [](RecordContent& r) { lookupsAt(r, 1'500'000, 500); },
         {},
         ""},
        {"a few lookups at the timeout are noise", [](RecordContent& r) { lookupsAt(r, 1'000'400, 9); }, {}, ""},
        {"ten are not, however many lookups the rest were",
         [](RecordContent& r) {
             // The threshold is a count, not a share: nine of 10,009 lookups above yield nothing,
             // while ten of 1,010,010 are reported although they are only 0.00099 %.
             lookupsAt(r, 300, 1'000'000);
             lookupsAt(r, 1'000'400, 10);
         },
         {"timeouts"},
         "10 lookups (0.00099 %) took the timeout of 1 s or a multiple (1 s: 10)"},
        {"a short name under ndots:5",
         [](RecordContent& r) {
             r.host = "www";
             r.resolver = R"({"search":["ns.svc.cluster.local","svc.cluster.local"],"ndots":5,"timeout_s":1})";
             // The clean run's counts are cleared first; otherwise its 10,000 lookups with one
             // name would be averaged in and the figures would not come out at 3.00 and 6.00.
             r.detail.namesPerLookup = {};
             r.detail.queriesPerLookup = {};
             // Two search domains and the name itself make three names, and an A and an AAAA query
             // for each make six. The comma keeps both counts inside the loop body.
             for (int i = 0; i < 10'000; ++i) r.detail.namesPerLookup.count(3), r.detail.queriesPerLookup.count(6);
         },
         {"search-list"},
         "10000 of 10000 lookups (100 %) tried more than one name: 3.00 names and 6.00 queries a lookup; www has "
         "0 dots, fewer than ndots:5, so the search list (ns.svc.cluster.local svc.cluster.local) comes first; "
         "\"www.\" would send 2 queries for one name"},
        {"a rooted name that still tried two (the hosts file's miss)",
         [](RecordContent& r) {
             r.host = "www.load.test.";
             // These are added to the clean run's 10,000, so the share is 1000 of 11,000 and the
             // mean is 12,000 names over 11,000 lookups, or 1.09. Queries per lookup are left
             // alone and stay at 2.00.
             for (int i = 0; i < 1000; ++i) r.detail.namesPerLookup.count(2);
         },
         {"search-list"},
         "1000 of 11000 lookups (9.09 %) tried more than one name: 1.09 names and 2.00 queries a lookup"},
        {"musl's lookups asked all three nameservers",
         [](RecordContent& r) {
             r.resolverName = "musl";
             r.resolver = R"({"servers":["10.0.0.1:53","10.0.0.2:53","10.0.0.3:53"],"timeout_s":1})";
             r.detail.queriesPerLookup = {};
             // Six queries are three times the usual two, one set for each nameserver. Names per
             // lookup stay at one, which keeps the search list from being named as the cause.
             for (int i = 0; i < 10'000; ++i) r.detail.queriesPerLookup.count(6);
         },
         {"every-server"},
         "6.00 queries a lookup, 3 × what glibc or Go send while the first nameserver answers: each query went to "
         "every nameserver at once"},
        {"glibc's with as many nameservers: nothing to say",
         [](RecordContent& r) {
             // Three nameservers are configured, but the clean run's two queries a lookup remain,
             // so the list of servers alone must not raise the finding.
             r.resolverName = "glibc";
             r.resolver = R"({"servers":["10.0.0.1:53","10.0.0.2:53","10.0.0.3:53"],"timeout_s":1})";
         },
         {},
         ""},
        {"negative answers",
         [](RecordContent& r) {
             // The total and the count by reason are set together because the facts quote the
             // failures by reason. Reply code 3 is NXDOMAIN, tallied separately by server.
             r.totals.errCount = r.detail.failuresByReason["no such host"] = 300;
             r.detail.queriesByServer["127.0.0.2:53"].repliesByRcode[3] = 300;
         },
         {"negative-answers"},
         "300 of 10000 lookups (3 %) ended in \"no such host\"; 300 NXDOMAIN replies"},
        {"every reply truncated and asked again over TCP",
         [](RecordContent& r) {
             resolver::ServerTally& s = r.detail.queriesByServer["127.0.0.2:53"];
             // All 20,000 UDP queries of the clean run are marked truncated, each with one TCP
             // query to follow. The latencies in the facts are still the clean run's 300 µs.
             s.truncatedToTcp = s.tcpQueries = 20'000;
         },
         {"tcp-fallback"},
         "20000 of 20000 UDP queries (100 %) came back truncated and were asked again over TCP (20000 TCP "
         "queries); the lookups' p50 0.300 ms, p90 0.300 ms, p99 0.300 ms"},
        {"a truncated reply in a thousand is not worth a finding",
         [](RecordContent& r) { r.detail.queriesByServer["127.0.0.2:53"].truncatedToTcp = 15; },
         {},
         ""},
        {"a negative answer in a thousand is not worth a finding",
         [](RecordContent& r) { r.totals.errCount = r.detail.failuresByReason["no such host"] = 10; },
         {},
         ""},
        {"a refusing forwarder",
         [](RecordContent& r) {
             resolver::ServerTally& s = r.detail.queriesByServer["127.0.0.2:53"];
             // Overwriting the clean run's 20,000 successes with 10,000 keeps the replies at
             // 20,000 in all, so the refusals (reply code 5) are exactly half.
             s.repliesByRcode[0] = 10'000;
             s.repliesByRcode[5] = 10'000;
         },
         {"server-rcode"},
         "127.0.0.2:53 answered REFUSED to 10000 of 20000 replies (50 %)"},
        {"one server silent, another answering (each lookup waits out the timeout)",
         [](RecordContent& r) {
             r.resolver = R"({"servers":["127.0.0.9:53","127.0.0.2:53"],"timeout_s":1,"attempts":1})";
             resolver::ServerTally& silent = r.detail.queriesByServer["127.0.0.9:53"];
             // Every query to this server timed out, while the other keeps its clean tally. That
             // contrast gives the second finding, beside the one for the slow lookups.
             silent.udpQueries = silent.timeouts = 20'000;
             // Added to the 10,000 fast lookups, these make up half of 20,000.
             lookupsAt(r, 1'000'500, 10'000);
         },
         {"timeouts", "server-failing"},
         "10000 lookups (50 %) took the timeout of 1 s or a multiple (1 s: 10000); queries left unanswered: "
         "127.0.0.9:53 20000 of 20000"},
        {"errors in two seconds of ten (a restart)",
         [](RecordContent& r) {
             // The seconds at 4 and 5 hold 400 + 300 = 700 of the 710 errors, or 98.6 %. The ten
             // at second 9 fall outside the cluster and show that it need not hold every error.
             r.series[startMillis + 4000].counts.errors = 400;
             r.series[startMillis + 5000].counts.errors = 300;
             r.series[startMillis + 9000].counts.errors = 10;
             r.totals.errCount = 710;
         },
         {"clustered-errors"},
         "700 of 710 errors (98.6 %) fell in 2 of 10 seconds, the first of them from 2027-01-15T08:00:04.000Z"},
        {"errors all through the run are no cluster",
         [](RecordContent& r) {
             // The same number in each of the ten seconds leaves no few seconds holding most of
             // the errors.
             for (auto& [at, second] : r.series) second.counts.errors = 50;
         },
         {},
         ""},
        {"a client-bound run",
         [](RecordContent& r) {
             r.boundRuns = 1;
             r.boundReason = "the loop threads used 97 % of their CPU time";
         },
         {"client-bound"},
         "1 of 1 run was client-bound: the loop threads used 97 % of their CPU time"},
        {"an open-loop stage late and one short of its cap",
         [](RecordContent& r) {
             StageFigures late{
                 .label = "steady", .kind = StageKind::rate, .due = 10'000, .started = 10'000, .late = 500};
             // The histogram is in microseconds: 4000 is printed as 4.00 ms.
             for (int i = 0; i < 500; ++i) late.lateness.record(4000);
             StageFigures capped{
                 .label = "burst", .kind = StageKind::rate, .due = 1000, .started = 900, .refusedByCap = 100};
             // This stage has late starts too, but it is of the slots kind, which has no schedule
             // to be late for, so it must add no finding.
             StageFigures slots{.label = "slots", .kind = StageKind::slots, .due = 0, .started = 0, .late = 50};
             r.stages = {late, capped, slots};
         },
         {"late-starts", "refused-by-cap"},
         "stage steady: 500 of 10000 started more than 1 ms late (lateness p99 4.00 ms)"},
        {"a schedule the client fell behind, and lookups still out after the drain",
         [](RecordContent& r) {
             // The 900 started and 100 missed make up the 1000 due. The five unfinished are among
             // those started and give a finding of their own.
             StageFigures s{
                 .label = "s", .kind = StageKind::rate, .due = 1000, .started = 900, .missed = 100, .unfinished = 5};
             r.stages = {s};
         },
         {"missed-starts", "unfinished"},
         "stage s: 100 of 1000 due (10 %)"},
        {"the machine's other load delayed the starts",
         [](RecordContent& r) {
             // The reason is passed on word for word as the facts, and its finding comes before
             // the late starts that it explains.
             r.delayedReason =
                 "500 of 10000 scheduled lookups started more than 1 ms late while the loop threads "
                 "waited 30 % of their run time for a CPU (host steal 0 %): the machine's other load "
                 "delayed the client";
             StageFigures late{
                 .label = "steady", .kind = StageKind::rate, .due = 10'000, .started = 10'000, .late = 500};
             r.stages = {late};
         },
         {"machine-load", "late-starts"},
         "500 of 10000 scheduled lookups started more than 1 ms late while the loop threads waited 30 % of their run "
         "time for a CPU (host steal 0 %): the machine's other load delayed the client"},
        {"slots held by lookups that outlived the run",
         [](RecordContent& r) {
             r.slots = 2000;
             r.meanInFlight = 1998;
             // The average is printed without its fraction, as 1995.
             r.heldByUnfinished = 1995.2;
             r.inFlightAtStop = 1996;
         },
         {"outlived"},
         "on average 1995 of 2000 slots waited on lookups that had not finished when the run ended (1996 still in "
         "flight at its end, 99.8 % of the time in flight); their latencies are in no figure"},
        {"a closed loop's slots in flight at its stop are no finding",
         [](RecordContent& r) {
             r.meanInFlight = 10;
             // All ten slots are in flight at the stop, as in any closed loop, but unfinished
             // lookups held only 0.02 of a slot on average. The time held decides, not the count
             // at the end.
             r.heldByUnfinished = 0.02;
             r.inFlightAtStop = 10;
         },
         {},
         ""},
        {"negative answers a workload expected are no finding",
         [](RecordContent& r) { r.detail.expectedByReason["no such host"] = 3000; },
         {},
         ""},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps one case's changes out of the next.
        RecordContent r = cleanRun();
        c.change(r);
        const std::vector<Finding> found = findFindings(r);
        EXPECT_EQ(kindsOf(found), c.kinds) << c.what << "\n" << findingLines(found);
        // Guards the index below; a finding that is missing has already been reported by the
        // comparison of kinds.
        if (!found.empty()) {
            EXPECT_EQ(found[0].facts, c.facts) << c.what;
        }
    }
}

TEST(Findings, LinesAndJsonSayTheSame) {
    RecordContent r = cleanRun();
    r.boundRuns = 1;
    const std::vector<Finding> found = findFindings(r);
    // The line joins the finding's title, facts and usual cause. The cause is taken from the
    // finding itself, so rewording it does not break this test.
    EXPECT_EQ(findingLines(found),
              "finding: the client set the numbers: 1 of 1 run was client-bound (usually " + found[0].cause + ")\n");
    const nlohmann::json json = nlohmann::json::parse(findingsJson(found));
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["kind"], "client-bound");
    EXPECT_EQ(json[0]["facts"], found[0].facts);
    // No findings give no text at all, but still a JSON array that a reader can parse.
    EXPECT_EQ(findingLines({}), "");
    EXPECT_EQ(findingsJson({}), "[]");
}

// A run of `full` seconds of 1000 lookups at 300 µs, from `start`; its
// last second (the stragglers that finished after the stop, or the part
// of a second it ran before it was stopped) holds `tail` lookups, `tailErrors`
// of them failed, and lasted `tailMillis`.
RecordContent runOf(int64_t start, int full, int64_t tailMillis, int64_t tail, int64_t tailErrors) {
    RecordContent r;
    r.runs = 1;
    r.startMillis = start;
    r.endMillis = start + 1000 * full + tailMillis;
    // Runs one step past the full seconds, so the last entry is the tail, even when the tail
    // lasted only milliseconds.
    for (int i = 0; i <= full; ++i) {
        SeriesSecond& second = r.series[start + 1000 * i];
        second.counts.finished = i < full ? 1000 : tail;
        second.counts.errors = i < full ? 0 : tailErrors;
        for (int64_t j = 0; j < second.counts.finished; ++j) second.counts.latency.record(300);
    }
    return r;
}

// Runs that did not overlap are not joined by a line, the stragglers after
// a full run's stop are no drop to zero, and a run stopped part of the way
// into a second is drawn at its rate over that part.
TEST(SeriesPoints, GapsBreakTheLineAndAStopIsNoDrop) {
    // The first run covers seconds 0 to 2 and leaves 40 stragglers in a 2 ms tail. The second
    // begins six seconds after it and stops 500 ms into its third second.
    const RecordContent full = runOf(startMillis + 250, 3, 2, 40, 0);
    const RecordContent stopped = runOf(startMillis + 6250, 2, 500, 500, 50);
    RecordContent merged;
    SecondRates rates;
    for (const RecordContent* run : {&full, &stopped}) {
        ASSERT_TRUE(merged.merge(*run));
        // Rates are gathered from each run by itself, alongside the merge, and the points below
        // need both.
        addRunRates(*run, rates);
    }
    const std::vector<SeriesPoint> points = seriesPoints(merged, rates);
    std::vector<int64_t> seconds;
    // A gap is written as a negative second so that one list checks points and gaps together. This
    // works because no gap is expected at second 0.
    for (const SeriesPoint& p : points) seconds.push_back(p.gap ? -p.second : p.second);
    EXPECT_EQ(seconds, (std::vector<int64_t>{0, 1, 2, -3, 6, 7, 8}));
    EXPECT_DOUBLE_EQ(points[2].finished, 1000);
    // 500 lookups in half a second are drawn as 1000 a second and 50 errors as 100, while the
    // error percentage, a ratio, stays at 10.
    EXPECT_DOUBLE_EQ(points.back().finished, 1000);
    EXPECT_DOUBLE_EQ(points.back().errors, 100);
    EXPECT_DOUBLE_EQ(points.back().errorPercent, 10);
    EXPECT_DOUBLE_EQ(points[0].p50Ms, 0.3);
    // gnuplot breaks its line at an empty line.
    const std::string columns = seriesColumns(merged, rates);
    EXPECT_NE(columns.find("2 1000.0 0.0 0.300 0.300 0.300 0.000\n\n6 1000.0"), std::string::npos) << columns;
}

// The picture marks where each stage begins, by its label.
TEST(SeriesPoints, StagesAreMarkedWhereTheyBegin) {
    RecordContent r = cleanRun();
    int64_t i = 0;
    // Stage numbers count from 1 into the list of stages. The first four seconds are stage 1, so
    // stage 2 begins at second 4, which the mark must give.
    for (auto& [at, second] : r.series) second.stage = i++ < 4 ? 1 : 2;
    r.stages = {StageFigures{.label = "steady"}, StageFigures{.label = "ramp \"x\""}};
    SecondRates rates;
    addRunRates(r, rates);
    const std::vector<StageMark> marks = stageMarks(r, seriesPoints(r, rates));
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[1].second, 4);
    EXPECT_EQ(marks[1].label, "ramp \"x\"");
    const std::string script = seriesPlotScript("t", marks);
    EXPECT_NE(script.find("set arrow from 4, graph 0 to 4, graph 1 nohead"), std::string::npos) << script;
    // The quotes in the label are dropped, since a double quote would end gnuplot's quoted string
    // early.
    EXPECT_NE(script.find("set label \"ramp x\" at 4,"), std::string::npos) << script;
}

// What the page's script reads: the figures the record has, and the data
// kept inside its <script> element whatever a label holds.
TEST(ReportPage, DataIsTheRecordsAndStaysInItsScript) {
    RecordContent r = cleanRun();
    r.totals.errCount = r.detail.failuresByReason["no such host"] = 300;
    // A label that would close the page's script element if it were written as it stands.
    r.byLabel["node"]["</script><script>alert(1)</script>"] = GroupCounts{.requests = 5};
    const std::vector<Finding> found = findFindings(r);
    const std::optional<Verdict> verdict =
        Verdict{"p99<=1ms", {.kind = CheckOutcome::Kind::failed, .clause = "p99<=1ms", .why = "found 3ms"}};
    SecondRates rates;
    addRunRates(r, rates);
    const std::string data = pageData(r, rates, found, verdict);
    // Parsing shows that the data is still valid JSON with that label in it.
    const nlohmann::json json = nlohmann::json::parse(data);
    EXPECT_EQ(json["totals"]["requests"], 10'000);
    EXPECT_EQ(json["totals"]["errors"], 300);
    EXPECT_EQ(json["lookup_us"]["p50"], r.detail.all.percentile(0.5));
    EXPECT_EQ(json["verdict"]["held"], false);
    EXPECT_EQ(json["findings"][0]["kind"], "negative-answers");
    EXPECT_EQ(json["series"]["second"].size(), 10u);
    EXPECT_EQ(json["reasons"][0][0], "no such host");
    // The checks on the data need no chart library and have run by now; only those on the finished
    // page are skipped.
    if (!havePageCharts()) GTEST_SKIP() << "this build has no chart library (scripts/install-deps installs it)";
    const std::string page = reportPage(data, "a <title>");
    EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script>\\u003cscript>alert"), std::string::npos);
    // The title goes into HTML rather than JSON, so it is escaped with entities instead.
    EXPECT_NE(page.find("<title>a &lt;title&gt;</title>"), std::string::npos);
    // Neither placeholder of the page's template may be left once the data and the chart script
    // are filled in.
    EXPECT_EQ(page.find("@DATA@"), std::string::npos);
    EXPECT_EQ(page.find("/*@CHART_SCRIPT@*/"), std::string::npos);
    // Nothing the page needs is fetched.
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);
    EXPECT_EQ(page.find("href=\"http"), std::string::npos);
}

}  // namespace

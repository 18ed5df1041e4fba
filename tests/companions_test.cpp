// The companions' pure parts: reading reports back, combining them, and
// the sweep's command line, stopping rule, knee and texts.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "record/record.hpp"
#include "report.hpp"
#include "companions/check.hpp"
#include "companions/mix_warnings.hpp"
#include "companions/merge_input.hpp"
#include "companions/sweep.hpp"

namespace {

using namespace companions;

std::string report(long long count, long long errors, long long min, long long max, long long avg, long long slow) {
    StatsSnapshot s{count, errors, min, max, avg * count, slow};
    return reportCounts(s) + reportTimes(s);
}

TEST(Merge, CombinesReportsAsOneRunWould) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // the merged report; "" when there is none
        size_t reports = 0;
        bool damaged = false;  // with no report: damage found, or simply none there
    };
    constexpr bool damaged = true;
    const std::string a = report(100, 2, 3, 40, 10, 5);
    const std::string b = report(300, 0, 1, 90, 20, 7);
    const std::string empty = report(0, 0, 0, 0, 0, 0);
    const std::vector<Case> cases{
        {"two reports", a + b, report(400, 2, 1, 90, 17, 12), 2},
        {"error lines around and between the two writes",
         "lookup x: no such host\n" + a.substr(0, a.find("request time")) + "lookup x: no such host\n" +
             a.substr(a.find("request time")) + "lookup x: no such host\n",
         a, 1},
        {"a report of no requests adds no least latency", empty + b, b, 2},
        {"only empty reports", empty + empty, empty, 2},
        {"carriage returns, as some log collectors add",
         "request count\xEF\xBC\x9A"
         "5\r\nerror count\xEF\xBC\x9A"
         "0\r\n"
         "request time\xEF\xBC\x9Amin(1ms) max(2ms) avg(1ms) timeout(0n)\r\n",
         report(5, 0, 1, 2, 1, 0), 1},
        {"no report", "lookup x: no such host\n", "", 0},
        {"a report cut short", a.substr(0, a.find("request time")), "", 0, damaged},
        {"counts with no time line before the next report", a.substr(0, a.find("request time")) + b, "", 0, damaged},
        {"a time line alone", a.substr(a.find("request time")), "", 0, damaged},
        {"a count that is no number",
         "request count\xEF\xBC\x9Amany\nerror count\xEF\xBC\x9A"
         "0\n",
         "", 0, damaged},
        {"an ASCII colon is not the report's",
         "request count:5\nerror count:0\nrequest time:min(0ms) max(0ms) avg(0ms) timeout(0n)\n", "", 0},
        {"a time line with a field missing",
         "request count\xEF\xBC\x9A"
         "5\nerror count\xEF\xBC\x9A"
         "0\n"
         "request time\xEF\xBC\x9Amin(1ms) max(2ms) timeout(0n)\n",
         "", 0, damaged},
        {"more errors than requests", report(5, 6, 0, 0, 0, 0), "", 0, damaged},
        {"a mean outside min and max", report(5, 0, 3, 4, 9, 0), "", 0, damaged},
        {"numbers beyond 64 bits", report(5, 0, 0, 9, 0, 0).replace(15, 1, "99999999999999999999"), "", 0, damaged},
    };
    for (const Case& c : cases) {
        ReportReader reader = readReports(c.text);
        if (c.expected.empty()) {
            EXPECT_EQ(reader.damage().has_value(), c.damaged) << c.what;
            if (!c.damaged) {
                EXPECT_TRUE(reader.reports().empty()) << c.what;
            }
            continue;
        }
        ASSERT_FALSE(reader.damage()) << c.what << ": " << *reader.damage();
        EXPECT_EQ(reader.reports().size(), c.reports) << c.what;
        std::optional<StatsSnapshot> total = combine(reader.reports());
        ASSERT_TRUE(total) << c.what;
        EXPECT_EQ(reportCounts(*total) + reportTimes(*total), c.expected) << c.what;
    }
}

// Output arrives in pieces cut anywhere, a line's bytes in two reads.
TEST(Merge, ReportsReadInPiecesOfAnySize) {
    const std::string text = "lookup x: no such host\n" + report(100, 2, 3, 40, 10, 5) + report(7, 0, 1, 1, 1, 0);
    for (size_t piece : {1, 2, 7, 64}) {
        ReportReader reader;
        for (size_t at = 0; at < text.size(); at += piece) reader.addText(std::string_view(text).substr(at, piece));
        reader.finish();
        EXPECT_FALSE(reader.damage()) << piece;
        EXPECT_EQ(reader.reports().size(), 2u) << piece;
    }
}

TEST(Merge, DamageIsNamedWithItsLine) {
    ReportReader reader = readReports(
        "lookup x\nrequest count\xEF\xBC\x9A"
        "5\nlookup y\n");
    ASSERT_TRUE(reader.damage());
    EXPECT_EQ(*reader.damage(), "line 3: request count without error count just after it");
    // Totals that do not fit are refused rather than wrapped.
    const std::string huge = report(4'000'000'000'000'000'000, 0, 0, 1, 1, 0);
    ReportReader two = readReports(huge + huge + huge);
    ASSERT_FALSE(two.damage());
    EXPECT_FALSE(combine(two.reports()));
}

// A record of three lookups, as a run writes it.
std::string sampleRecord() {
    RunFacts f;
    f.settings.host = "h.test";
    f.settings.connections = 2;
    f.startMillis = 1'766'318'400'000;
    f.endMillis = f.startMillis + 1000;
    RunStats stats(0, true);
    const auto epoch = RunStats::Clock::now();
    stats.setEpoch(epoch);
    LookupFacts lookup;
    lookup.elapsedNanos = 2'000'000;
    for (int i = 0; i < 3; ++i) stats.recordLookup(lookup, epoch);
    f.totals = stats.snapshot(f.detail);
    return recordText(std::move(f));
}

struct InputRead {
    size_t records = 0, reports = 0;
    std::string error;
    bool operator==(const InputRead&) const = default;
};

// One input fed in pieces of `piece` bytes (0: whole).
InputRead readInPieces(std::string_view text, size_t piece) {
    Inputs inputs;
    InputReader reader("in", inputs);
    bool ok = true;
    for (size_t at = 0; ok && at < text.size(); at += piece == 0 ? text.size() : piece)
        ok = reader.add(text.substr(at, piece == 0 ? text.size() : piece));
    if (ok) reader.finish();
    return {inputs.records, inputs.reports.size(), reader.error()};
}

// `record` cut into `parts` part lines, as recordLines writes a long one,
// with `between` after each.
std::string inParts(const std::string& record, size_t parts, const std::string& between) {
    std::string_view line = record;
    line.remove_suffix(1);
    const size_t size = (line.size() + parts - 1) / parts;
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : line) hash = (hash ^ c) * 0x100000001b3ULL;
    char checksum[17];
    std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(hash));
    std::string out;
    for (size_t i = 0; i < parts; ++i)
        out += "#resolvload-record-part 0000000000000007 " + std::to_string(i + 1) + "/" + std::to_string(parts) + " " +
               checksum + " " + std::string(line.substr(i * size, size)) + "\n" + between;
    return out;
}

// The merger's input: records found after what logs put before them, JSON
// documents that are no record read as text, and the same read whether
// the input comes whole, in pieces or byte by byte.
TEST(MergeInput, RecordsAndReportsWhereverTheyStand) {
    const std::string record = sampleRecord();
    const std::string text = report(5, 0, 1, 2, 1, 0);
    std::string deep = R"({"format":"resolvload-record","x":)";
    for (int i = 0; i < 100; ++i) deep += '[';
    for (int i = 0; i < 100; ++i) deep += ']';
    deep += "}\n";
    // Another pod's record of the same moment and the same figures (none
    // finished, say): a run of its own.
    nlohmann::ordered_json otherPod = nlohmann::ordered_json::parse(record);
    otherPod["run"]["labels"] = {{"pod", "b"}};
    const std::string otherPodRecord = otherPod.dump() + "\n";
    struct Case {
        const char* what;
        std::string input;
        InputRead expected;
    };
    const std::vector<Case> cases{
        {"a report and its record", text + record, {1, 1, ""}},
        {"a JSON log line before them", "{\"level\":\"info\",\"msg\":\"start\"}\n" + text + record, {1, 1, ""}},
        {"a byte-order mark before a record", "\xEF\xBB\xBF" + record, {1, 1, ""}},
        {"blanks before a record", "  \t" + record, {1, 1, ""}},
        {"a record over many lines, as a JSON tool writes it",
         nlohmann::ordered_json::parse(record).dump(2) + "\n",
         {1, 1, ""}},
        {"a document that is no record, then a report", "{\n  \"a\": [1, \"}\"]\n}\n" + text, {0, 1, ""}},
        {"a line far longer than a report's before one", std::string(100000, 'x') + "\n" + text, {0, 1, ""}},
        {"a record nested deeper than any",
         deep,
         {0, 0, "in: damaged record, nested deeper than any record (16 levels)"}},
        {"nothing but a log line", "{\"level\":\"info\"}\n", {0, 0, "in: no report in it"}},
        // A long record in a log: its parts, with other lines among them.
        {"a record in parts among log lines", text + inParts(record, 3, "lookup x: timed out\n"), {1, 1, ""}},
        // The same run twice (a log collected twice) is merged once.
        {"the same record twice", record + record, {1, 1, ""}},
        {"two pods' records alike but for their labels", record + otherPodRecord, {2, 2, ""}},
        {"a record whose last part is lost",
         text + inParts(record, 3, "").substr(0, inParts(record, 3, "").rfind("#res")),
         {0, 0, "in: damaged record, record 0000000000000007 ends after part 2 of 3"}},
    };
    for (const Case& c : cases)
        for (size_t piece : {0, 7, 1}) EXPECT_EQ(readInPieces(c.input, piece), c.expected) << c.what << ", " << piece;
}

TEST(Sweep, CommandLine) {
    auto parse = [](std::vector<std::string_view> args) { return parseSweepArguments(args); };
    SweepCommand plain = parse({"-host", "www.example.test"});
    ASSERT_EQ(plain.kind, SweepCommand::Kind::run);
    EXPECT_EQ(plain.options.seconds, 10);
    EXPECT_EQ(plain.options.slots.size(), 12u);
    EXPECT_FALSE(plain.options.measureTool);

    SweepCommand full = parse({"--host=a.test", "-d", "3", "-l=50", "-c", "1, 10,100", "-o", "out", "-self"});
    ASSERT_EQ(full.kind, SweepCommand::Kind::run) << full.diagnostics;
    EXPECT_EQ(full.options.host, "a.test");
    EXPECT_EQ(full.options.seconds, 3);
    EXPECT_EQ(full.options.limit, 50);
    EXPECT_EQ(full.options.slots, (std::vector<int64_t>{1, 10, 100}));
    EXPECT_EQ(full.options.outDir, "out");
    EXPECT_TRUE(full.options.measureTool);
    EXPECT_EQ(parse({"-host", "a.test", "-rate", "1000,5000"}).options.rates, (std::vector<int64_t>{1000, 5000}));

    EXPECT_EQ(parse({"-h"}).kind, SweepCommand::Kind::help);
    const std::vector<std::vector<std::string_view>> wrong{
        {},
        {"-d", "5"},
        {"-host"},
        {"-host", "a", "-d", "0"},
        {"-host", "a", "-c", "10,5"},
        {"-host", "a", "-c", "0"},
        {"-host", "a", "-c", ""},
        {"-host", "a", "-x", "1"},
        {"-host", "a", "stray"},
        {"-host", "a", "-l", "ten"},
        {"-host", "a", "-self=1"},
        {"-host", "a", "-o", ""},
        {"-host", "a", "-rate", "100,50"},
        {"-host", "a", "-rate", "100", "-c", "1,2"},
        {"-host", "a", "-rate", "100", "-l", "5"},
    };
    for (const auto& args : wrong) {
        SweepCommand command = parse(args);
        EXPECT_EQ(command.kind, SweepCommand::Kind::error) << (args.empty() ? "" : args.back());
        EXPECT_EQ(command.diagnostics.rfind("resolvload-sweep: ", 0), 0u);
    }
}

Step step(int64_t slots, int64_t count, int64_t mean, int64_t errors = 0) {
    Step s;
    s.slots = slots;
    s.seconds = 10;
    s.report = {count, errors, mean, mean, mean * count, 0};
    s.mean = mean;
    return s;
}

TEST(Sweep, TurningStepKneeAndStop) {
    // Rate grows with slots until 100, then flattens while latency climbs.
    std::vector<Step> steps{step(1, 2000, 5),      step(10, 20000, 5),    step(100, 190000, 5),
                            step(200, 195000, 10), step(500, 196000, 25), step(1000, 150000, 66)};
    EXPECT_EQ(turningStep(steps), 3u);
    Knee knee = findKnee(steps);
    EXPECT_EQ(knee.knee, 2u);   // within 10 % of the best (196000)
    EXPECT_EQ(knee.climb, 3u);  // 10 ms is double the least, 5
    EXPECT_FALSE(sweepDone({steps.begin(), steps.begin() + 5}));
    EXPECT_TRUE(sweepDone({steps.begin(), steps.begin() + 6}));

    // A rate that stops growing while latency stays flat has not turned.
    std::vector<Step> flat{step(1, 1000, 0), step(2, 1000, 0), step(4, 1000, 1)};
    EXPECT_FALSE(turningStep(flat));
    EXPECT_FALSE(findKnee(flat).climb);  // 0 to 1 ms is rounding
    // Errors over 1 % turn it at once; a step with no request returned too.
    EXPECT_EQ(turningStep({step(1, 1000, 1), step(2, 1000, 1, 11)}), 1u);
    EXPECT_EQ(turningStep({step(1, 1000, 1, 10), step(2, 0, 0)}), 1u);
}

// Against a stack that answers in microseconds the means are all 0 ms;
// the records' percentiles still show where latency climbs.
TEST(Sweep, LatencyClimbsByThePercentilesInMicroseconds) {
    auto timed = [](Step s, int64_t p50, int64_t p99) {
        s.p50 = p50;
        s.p99 = p99;
        return s;
    };
    std::vector<Step> fast{timed(step(1, 1000, 0), 30, 45), timed(step(10, 10000, 0), 32, 60),
                           timed(step(100, 10400, 0), 40, 6100)};
    EXPECT_EQ(findKnee(fast).climb, 2u);
    EXPECT_EQ(turningStep(fast), 2u);
    EXPECT_NE(kneeSummary(fast).find("latency climbs: from 100 slots (p99 6.100 ms, least before it 0.045 ms)"),
              std::string::npos);
    // Doubling under a millisecond is no change an application sees:
    // 0.044 to 0.118 ms is no climb, nor 0.2 to 0.9 ms.
    std::vector<Step> noise{timed(step(1, 1000, 0), 10, 20), timed(step(10, 10000, 0), 20, 45),
                            timed(step(20, 20000, 0), 44, 200), timed(step(50, 50000, 0), 118, 900)};
    EXPECT_FALSE(findKnee(noise).climb);

    // Open-loop steps turn where lookups finish at less than 95 % of the
    // rate asked, or where latency climbs, however the rate grew.
    auto rate = [&](int64_t asked, int64_t count, int64_t p99) {
        Step s = timed(step(0, count, 0), 100, p99);
        s.askedRate = asked;
        return s;
    };
    EXPECT_FALSE(turningStep({rate(1000, 10000, 200), rate(2000, 20000, 300)}));
    EXPECT_EQ(turningStep({rate(1000, 10000, 200), rate(2000, 18000, 300)}), 1u);
    EXPECT_EQ(turningStep({rate(1000, 10000, 200), rate(2000, 20000, 300), rate(4000, 40000, 1500)}), 2u);
    const std::vector<Step> rates{rate(1000, 10000, 200), rate(4000, 40000, 1500)};
    EXPECT_NE(tableText(rates, true).find("asked/s"), std::string::npos);
    EXPECT_NE(kneeSummary(rates).find("latency climbs: from 4000 lookups/s asked (p99 1.500 ms"), std::string::npos);
    EXPECT_NE(gnuplotScript(rates, "t").find("using 19:4"), std::string::npos);  // asked_rate against the rate
}

TEST(Sweep, TextsItWrites) {
    std::vector<Step> steps{step(1, 2000, 5), step(10, 20000, 5), step(100, 20500, 50)};
    steps[0].userSeconds = 0.5;
    steps[0].systemSeconds = 1.25;
    std::string csv = csvText(steps);
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "slots,requests,errors,rate_per_second,min_ms,mean_ms,max_ms,threshold_count,user_seconds,system_seconds,"
              "threads,tool_bound,p50_ms,p90_ms,p99_ms,p99_9_ms,in_flight,loop_busy,asked_rate,started_per_second,"
              "refused,missed,unfinished,late_share,client_bound,outlived,held");
    EXPECT_NE(
        csv.find("\n1,2000,0,200.0,5,5,5,0,0.50,1.25,0,0,0.000,0.000,0.000,0.000,0.0,0.00,0,0.0,0,0,0,0.0000,0,0,1\n"),
        std::string::npos);

    std::string table = tableText(steps, true);
    EXPECT_NE(table.find("   20000 "), std::string::npos);
    EXPECT_NE(table.find("knee\n"), std::string::npos);
    EXPECT_NE(table.find("latency climbs\n"), std::string::npos);
    EXPECT_NE(table.find("knee: 10 slots"), std::string::npos);
    EXPECT_NE(table.find("latency climbs: from 100 slots (mean 50 ms, least before it 5 ms)"), std::string::npos);
    // Every row as wide as the header: the table stays aligned.
    std::string header = tableHeader();
    std::string row = tableRow(steps[0]);
    EXPECT_EQ(row.size(), header.find("note") - 2 + 1);

    std::string script = gnuplotScript(steps, "sweep of a'b\"c\\d`e");
    EXPECT_NE(script.find("set title \"sweep of abcde\"\n"), std::string::npos);
    EXPECT_NE(script.find("set label 'knee: 10 slots' at 10,"), std::string::npos);
    // Relative names only: it runs in the sweep's directory.
    EXPECT_NE(script.find("set output 'sweep.png'\n"), std::string::npos);
    EXPECT_NE(script.find("plot 'sweep.csv' "), std::string::npos);
    EXPECT_EQ(script.find("tool-bound"), std::string::npos);
}

// A step where resolvload's CPU time reached 90 % of its threads times the
// run length is marked: there its own limit, not the resolver's, set the
// numbers.
TEST(Sweep, ToolBoundStepsAreMarked) {
    struct Case {
        int64_t threads;
        double user, system;
        bool bound;
    };
    for (const Case& c : std::vector<Case>{{2, 10.0, 8.0, true},       // 18 of 20 CPU-seconds
                                           {2, 10.0, 7.9, false},      // just under
                                           {1, 0.0, 9.5, true},        // system time counts too
                                           {0, 50.0, 50.0, false}}) {  // threads unknown: no claim
        Step s = step(100, 20000, 5);
        s.threads = c.threads;
        s.userSeconds = c.user;
        s.systemSeconds = c.system;
        EXPECT_EQ(s.toolBound(), c.bound) << c.threads << " " << c.user << " " << c.system;
    }
    std::vector<Step> steps{step(1, 2000, 5), step(10, 20000, 5), step(100, 20500, 50)};
    for (Step& s : steps) s.threads = 1;
    steps[2].userSeconds = 4;
    steps[2].systemSeconds = 5;  // 9 of 10
    EXPECT_NE(csvText(steps).find("\n100,20500,0,2050.0,50,50,50,0,4.00,5.00,1,1,"), std::string::npos);
    std::string table = tableText(steps, true);
    EXPECT_NE(table.find("tool-bound, latency climbs\n"), std::string::npos);
    EXPECT_NE(table.find("client-bound: 1 step(s)"), std::string::npos);
    // A rate the tool set is never taken for the knee.
    std::vector<Step> bound{step(1, 2000, 5), step(10, 20000, 5), step(100, 20500, 50)};
    for (Step& s : bound) s.threads = 1;
    bound[1].userSeconds = 9.5;
    EXPECT_EQ(findKnee(bound).knee, 2u);
    // Nor is it the best rate the others are measured against: a bound step
    // far ahead of them says the resolver's limit was never reached, and
    // no knee is placed below it, nor on the falling side past it.
    std::vector<Step> ahead{step(1, 2000, 5), step(10, 10000, 5), step(100, 20000, 50), step(1000, 9000, 500)};
    for (Step& s : ahead) s.threads = 1;
    ahead[2].userSeconds = 9.5;
    EXPECT_FALSE(findKnee(ahead).knee);
    EXPECT_EQ(findKnee(ahead).clientFrom, 2u);
    EXPECT_NE(kneeSummary(ahead).find("knee: none: the client was the limit from 100 slots (2000 lookups/s at 100 "
                                      "slots"),
              std::string::npos)
        << kneeSummary(ahead);
    // The record's judgement binds a step as its CPU does.
    std::vector<Step> judged{step(1, 2000, 5), step(10, 10000, 5), step(100, 20000, 50)};
    judged[2].recordBound = true;
    EXPECT_EQ(findKnee(judged).clientFrom, 2u);
    EXPECT_NE(tableText(judged, true).find("client-bound, latency climbs\n"), std::string::npos);
    EXPECT_NE(gnuplotScript(steps, "t").find("title 'client-bound"), std::string::npos);
}

// Of an open loop the knee is the highest step that held: it finished 99 %
// of what fell due, refused, missed and left unfinished none, failed no
// more than 1 %, kept its rules, and the client did not set its numbers.
// Slot steps whose slots waited on lookups that outlived them hold none.
TEST(Sweep, TheKneeIsWhereTheStackLastHeld) {
    auto rate = [](int64_t asked, int64_t finished) {
        Step s = step(0, finished, 1);
        s.askedRate = asked;
        s.due = asked * s.seconds;
        s.started = finished;
        return s;
    };
    std::vector<Step> steps{rate(1000, 10000), rate(2000, 20000), rate(4000, 39700), rate(8000, 80000),
                            rate(16000, 150000)};
    steps[3].refused = 1;                 // a lookup refused by the cap
    steps[4].unfinished = 5000;           // and lookups never answered
    EXPECT_EQ(findKnee(steps).knee, 2u);  // 39,700 of 40,000 is 99.25 %
    const std::vector<std::pair<const char*, std::function<void(Step&)>>> failings{
        {"too few finished", [](Step& s) { s.report.count = s.due * 98 / 100; }},
        {"a lookup missed", [](Step& s) { s.missed = 1; }},
        {"errors over 1 %", [](Step& s) { s.report.errCount = s.report.count / 50; }},
        {"its rule failed", [](Step& s) { s.rulesMet = false; }},
        {"its record says client-bound", [](Step& s) { s.recordBound = true; }},
    };
    for (const auto& [what, spoil] : failings) {
        std::vector<Step> spoilt = steps;
        spoil(spoilt[2]);
        EXPECT_EQ(findKnee(spoilt).knee, 1u) << what;
    }
    const std::string table = tableText(steps, true);
    EXPECT_NE(table.find("refused"), std::string::npos);
    EXPECT_NE(table.find("unfinished"), std::string::npos);
    EXPECT_NE(table.find("knee: 4000 lookups/s asked, 3970 lookups/s: the highest step that held"), std::string::npos)
        << table;
    EXPECT_NE(table.find("not held\n"), std::string::npos);
    EXPECT_EQ(tableRow(steps[0]).size(), tableHeader(true).find("note") - 2 + 1);  // aligned
    std::vector<Step> none{rate(1000, 5000)};
    EXPECT_NE(kneeSummary(none).find("knee: none: no step held"), std::string::npos);

    // 1,995 of 2,000 slots held by lookups the step never saw end.
    std::vector<Step> slots{step(1, 2000, 5), step(10, 20000, 5), step(2000, 52855, 5)};
    slots[2].inFlight = 1998;
    slots[2].heldByUnfinished = 1995;
    EXPECT_TRUE(slots[2].outlived());
    EXPECT_EQ(findKnee(slots).knee, 1u);
    EXPECT_NE(tableText(slots, true).find("outlived\n"), std::string::npos);
    EXPECT_NE(kneeSummary(slots).find("outlived: 1 step(s)"), std::string::npos);
}

}  // namespace

namespace {

// The service-level rule: each clause held, failed or unreadable, with and
// without the distributions that only records carry.
TEST(Check, ClausesOverTheMergedRun) {
    LatencyHistogram latency;
    for (int i = 0; i < 1000; ++i) latency.record(i < 990 ? 10'000 : 80'000);  // p99 10 ms, p99.9 80 ms
    // 5 lookups of 1,005 unfinished; of 1,100 due, 80 refused and 20 missed;
    // 12 of 40 slots held by lookups that outlived the run.
    const CheckFacts records{1000, 2, &latency, false, CheckFacts::Schedule{5, 1100, 80, 20, 40, 12}};
    const CheckFacts reports{1000, 2, nullptr, std::nullopt, std::nullopt};
    using Kind = CheckOutcome::Kind;
    struct Case {
        const char* rule;
        const CheckFacts& facts;
        Kind kind;
        const char* clause;
    };
    for (const Case& c : std::vector<Case>{
             {"count>0,errors<=0.2%,p99<=50ms,client-bound=no", records, Kind::held, ""},
             {"count>0, errors<=2", reports, Kind::held, ""},
             {"count>0,errors<=0.1%", records, Kind::failed, "errors<=0.1%"},
             {"p99.9<=50ms", records, Kind::failed, "p99.9<=50ms"},
             {"max<80000us", records, Kind::failed, "max<80000us"},
             {"client-bound=yes", records, Kind::failed, "client-bound=yes"},
             {"count>=1001", records, Kind::failed, "count>=1001"},
             {"p99<=50ms", reports, Kind::invalid, "p99<=50ms"},
             {"client-bound=no", reports, Kind::invalid, "client-bound=no"},
             {"count>0,,errors=0", records, Kind::invalid, ""},
             {"", records, Kind::invalid, ""},
             {"latency<5ms", records, Kind::invalid, "latency<5ms"},
             {"p99<=50", records, Kind::invalid, "p99<=50"},
             {"count>", records, Kind::invalid, "count>"},
             {"count", records, Kind::invalid, "count"},
             // Any percentile the histogram can answer.
             {"p95<=11ms,p99.95<=81ms,p0.5>=9ms", records, Kind::held, ""},
             {"p99.95<=50ms", records, Kind::failed, "p99.95<=50ms"},
             {"p100<=1ms", records, Kind::invalid, "p100<=1ms"},
             {"p0<=1ms", records, Kind::invalid, "p0<=1ms"},
             {"p99.9999<=1ms", records, Kind::invalid, "p99.9999<=1ms"},
             {"p<=1ms", records, Kind::invalid, "p<=1ms"},
             {"p9.<=1ms", records, Kind::invalid, "p9.<=1ms"},
             {"p-5<=1ms", records, Kind::invalid, "p-5<=1ms"},
             // What the lookups came to beyond those that finished.
             {"unfinished<=5,unfinished<=0.5%,refused<=80,missed<2%", records, Kind::held, ""},
             {"unfinished<=0", records, Kind::failed, "unfinished<=0"},
             {"refused<=5%", records, Kind::failed, "refused<=5%"},
             {"missed=0", records, Kind::failed, "missed=0"},
             {"outlived<=30%", records, Kind::held, ""},
             {"outlived<=10", records, Kind::failed, "outlived<=10"},
             {"unfinished<=0", reports, Kind::invalid, "unfinished<=0"},
             {"missed<=lots", records, Kind::invalid, "missed<=lots"},
         }) {
        const CheckOutcome outcome = evaluateCheck(c.rule, c.facts);
        EXPECT_EQ(outcome.kind, c.kind) << c.rule;
        EXPECT_EQ(outcome.clause, c.clause) << c.rule;
    }
    // A latency reads as written, in s, ms or us, and what was found is
    // said in the rule's unit.
    for (const auto& [rule, why] : std::vector<std::pair<const char*, const char*>>{
             {"p99<=0.005s", "found 0.010047s"},
             {"p99<=5ms", "found 10.047ms"},
             {"p99<=5000us", "found 10047us"},
         }) {
        const CheckOutcome outcome = evaluateCheck(rule, records);
        EXPECT_EQ(outcome.kind, Kind::failed) << rule;
        EXPECT_EQ(outcome.why, why) << rule;
    }
    EXPECT_EQ(evaluateCheck("p99<=0.011s", records).kind, Kind::held);
}

// A merge says what it mixed: a line for each field the runs do not share,
// for runs that did not load together, for runs that started late.
TEST(MixWarnings, EachMixIsALineNamingItsInputs) {
    const RunSeen base{"a.json", "www.a.test", 50, "epoll", 1'000'000, 1'030'000, 0};
    auto with = [&](auto change) {
        RunSeen other = base;
        other.input = "b.json";
        change(other);
        return std::vector<RunSeen>{base, other};
    };
    EXPECT_TRUE(mixWarnings(with([](RunSeen&) {})).empty());
    // Of a fleet, only the one that came up late is apart.
    std::vector<RunSeen> fleet(5, base);
    for (size_t i = 0; i < fleet.size(); ++i) fleet[i].input = "pod" + std::to_string(i);
    fleet[4].startMillis += 5000;
    fleet[4].endMillis += 5000;
    const std::vector<std::string> fleetLines = mixWarnings(fleet);
    ASSERT_EQ(fleetLines.size(), 1u);
    EXPECT_EQ(fleetLines[0],
              "runs that did not load with the others (less than 90 % of their length in the fleet's 30.0 s): pod4 (83 "
              "% of its 30.0 s)");
    EXPECT_TRUE(mixWarnings(with([](RunSeen& r) { r.startMillis += 2000, r.endMillis += 2000; })).empty());
    struct Case {
        std::vector<RunSeen> runs;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {with([](RunSeen& r) { r.host = "www.b.test"; }),
              "the runs resolved different names: \"www.a.test\" (a.json), \"www.b.test\" (b.json)"},
             {with([](RunSeen& r) { r.thresholdMs.reset(); }),
              "the runs counted different thresholds (-l), summed as if one: 50 ms (a.json), none (b.json)"},
             {with([](RunSeen& r) { r.transport = "io_uring"; }),
              "the runs used different transports: epoll (a.json), io_uring (b.json)"},
             {with([](RunSeen& r) { r.startMillis += 40'000, r.endMillis += 40'000; }),
              "runs that did not load with the others (less than 90 % of their length in the fleet's 30.0 s): "
              "b.json (0 % of its 30.0 s)"},
             {with([](RunSeen& r) { r.startAskedMillis = r.startMillis - 12'500; }),
              "runs started later than their RESOLVLOAD_START_AT: b.json (12.5 s late)"},
         }) {
        const std::vector<std::string> lines = mixWarnings(c.runs);
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0], c.line);
    }
}

// A gate over a run in which nothing finished fails, on errors and on
// latency alike: an empty p99 is no 0 ms.
TEST(Check, NothingFinishedHoldsNothing) {
    const LatencyHistogram none;
    const CheckFacts empty{0, 0, &none, false, CheckFacts::Schedule{}};
    struct Case {
        const char* rule;
        CheckOutcome::Kind kind;
        const char* why;
    };
    for (const Case& c : std::vector<Case>{
             {"errors<=0.1%,p99<=50ms", CheckOutcome::Kind::failed, "errors: no lookup finished"},
             {"p99<=50ms", CheckOutcome::Kind::failed, "p99: no lookup finished"},
             {"errors<=5", CheckOutcome::Kind::failed, "errors: no lookup finished"},
             {"max<1h", CheckOutcome::Kind::invalid, "a latency wants s, ms or us"},
             {"count>=0,client-bound=no", CheckOutcome::Kind::held, ""},
             {"count>0", CheckOutcome::Kind::failed, "found 0"},
         }) {
        const CheckOutcome outcome = evaluateCheck(c.rule, empty);
        EXPECT_EQ(outcome.kind, c.kind) << c.rule;
        EXPECT_EQ(outcome.why, c.why) << c.rule;
    }
    // Read before any input: every clause, past one that would fail.
    EXPECT_EQ(readCheck("count>0,errors<=0,p95<5ms").kind, CheckOutcome::Kind::held);
    const CheckOutcome unreadable = readCheck("count>1000,speed<1");
    EXPECT_EQ(unreadable.kind, CheckOutcome::Kind::invalid);
    EXPECT_EQ(unreadable.clause, "speed<1");
}

}  // namespace

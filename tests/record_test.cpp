// The run record as text: what a run writes reads back whole, merged
// records align their series on the wall clock and read back as one, a
// damaged record is named by its field, and the OpenMetrics text.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace {

// A run of 2.5 s from 12:00:00.300 with three seconds of series, one
// server and a few failures.
RunFacts sampleRun(int64_t startMillis = 1'766'318'400'300) {
    // RunFacts holds only the address of the configuration, so it is static: it has to outlive the
    // facts returned here and their copies.
    static resolver::SystemConfig config = [] {
        resolver::SystemConfig c;
        c.resolv = resolver::parseResolvConf("nameserver 127.0.0.9\n", "");
        c.sources = {resolver::Source::dns};
        return c;
    }();
    RunFacts f;
    f.settings.host = "www.load.test";
    f.settings.connections = 4;
    f.settings.duration = 2;
    f.settings.limit = 10;
    f.config = &config;
    f.transport = "epoll";
    f.loopThreads = 1;
    f.startMillis = startMillis;
    f.endMillis = startMillis + 2500;
    RunStats stats(10, true);
    const auto epoch = RunStats::Clock::now();
    stats.setEpoch(epoch);
    // Six lookups start at the epoch and five finish below, which leaves the one that
    // inFlightAtStop reports.
    stats.countStarts(epoch, 6);
    // The latencies are 4, 8, 12, 16 and 20 ms, 60 ms in all, and the last one fails. They are
    // recorded at 0, 600, 1200, 1800 and 2400 ms, so the three seconds hold 2, 2 and 1 of them.
    // Many expected numbers in the tests below follow from these, so a change here moves them too.
    for (int i = 0; i < 5; ++i)
        stats.recordLookup({.elapsedNanos = (i + 1) * 4'000'000,
                            .failed = i == 4,
                            .reason = "i/o timeout",
                            .server = "127.0.0.9:53",
                            .queries = 2,
                            .names = 1},
                           epoch + std::chrono::milliseconds(i * 600));
    // snapshot returns the totals and fills the detail through its argument; what the lookups do
    // not supply is then set by hand.
    f.totals = stats.snapshot(f.detail);
    // The counts agree with the lookups: five of two queries each make 10, of which 8 were
    // answered and 2 timed out.
    f.detail.queriesByServer["127.0.0.9:53"].udpQueries = 10;
    f.detail.queriesByServer["127.0.0.9:53"].repliesByRcode[0] = 8;
    f.detail.queriesByServer["127.0.0.9:53"].timeouts = 2;
    f.detail.wireMicros.record(3000);
    f.inFlightAtStop = 1;
    f.meanInFlight = 4;
    f.loopCpuSeconds = 0.5;
    return f;
}

TEST(Record, WhatARunWritesReadsBackWhole) {
    const RunFacts run = sampleRun();
    // The text is made from a copy, so run stays intact for the comparisons below.
    const std::string text = recordText(RunFacts(run));
    EXPECT_TRUE(text.starts_with(recordLineStart));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // one line, for a log
    std::string error;
    const std::optional<RecordContent> read = readRecord(text, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->totals, run.totals);
    EXPECT_EQ(read->detail.all.buckets(), run.detail.all.buckets());
    EXPECT_EQ(read->detail.all.sum(), run.detail.all.sum());
    EXPECT_EQ(read->detail.failuresByServer.at("127.0.0.9:53"), 1);
    // The index is the number of queries a lookup took: all five took two.
    EXPECT_EQ(read->detail.queriesPerLookup.counts[2], 5);
    EXPECT_EQ(read->detail.queriesByServer.at("127.0.0.9:53").timeouts, 2);
    EXPECT_EQ(read->detail.queriesByServer.at("127.0.0.9:53").repliesByRcode[0], 8);
    EXPECT_EQ(read->detail.wireMicros.count(), 1);
    // Seconds from the run's start: started less finished so far is what
    // was in flight at each one's end.
    ASSERT_EQ(read->series.size(), 3u);
    std::vector<int64_t> finished, inFlight;
    for (const auto& [at, second] : read->series) {
        finished.push_back(second.counts.finished);
        inFlight.push_back(second.inFlight);
    }
    EXPECT_EQ(finished, (std::vector<int64_t>{2, 2, 1}));
    // Six started in the first second and none later: 6 - 2 = 4, 4 - 2 = 2, 2 - 1 = 1.
    EXPECT_EQ(inFlight, (std::vector<int64_t>{4, 2, 1}));
    // A single run's seconds keep their own offset, here .300; they move to whole wall seconds
    // only when merged.
    EXPECT_EQ(read->series.begin()->first, run.startMillis);
    EXPECT_FALSE(read->clientBound());
}

TEST(Record, MergedRecordsAlignOnTheWallClockAndReadBackAsOne) {
    RecordContent merged;
    std::string error;
    // The starts are 600 ms apart but round down to the same second, so the first seconds of both
    // runs share a key, and so do the later ones.
    for (int64_t start : {1'766'318'400'300, 1'766'318'400'900}) {  // same wall second
        std::optional<RecordContent> read = readRecord(recordText(sampleRun(start)), error);
        ASSERT_TRUE(read) << error;
        ASSERT_TRUE(merged.merge(*read));
    }
    EXPECT_EQ(merged.runs, 2);
    EXPECT_EQ(merged.totals.count, 10);
    EXPECT_EQ(merged.slots, 8);
    // Three seconds and not six: the two series lie on top of each other and their counts add up,
    // 2 + 2 finished and 4 + 4 in flight in the first.
    ASSERT_EQ(merged.series.size(), 3u);
    EXPECT_EQ(merged.series.begin()->first, 1'766'318'400'000);
    EXPECT_EQ(merged.series.begin()->second.counts.finished, 4);
    EXPECT_EQ(merged.series.begin()->second.inFlight, 8);
    EXPECT_EQ(merged.detail.queriesByServer.at("127.0.0.9:53").udpQueries, 20);

    // The merged record is written and read like a run's own, but it must still say that it stands
    // for two runs.
    const std::optional<RecordContent> again = readRecord(mergedRecordText(merged), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->runs, 2);
    EXPECT_EQ(again->totals, merged.totals);
    EXPECT_EQ(again->detail.all.buckets(), merged.detail.all.buckets());
    EXPECT_EQ(again->series.size(), merged.series.size());
    EXPECT_EQ(again->detail.failuresByReason, merged.detail.failuresByReason);
}

// What a run knew of itself reads back too, so a merge can show it: the
// run's length, threshold, transport, signal and resolver configuration;
// merged, what the runs share is kept and what they do not is left out.
TEST(Record, TheRunAndItsResolverReadBack) {
    std::string error;
    const std::optional<RecordContent> read = readRecord(recordText(sampleRun()), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->seconds, 2);
    EXPECT_EQ(read->thresholdMs, 10);
    EXPECT_EQ(read->transport, "epoll");
    EXPECT_EQ(read->interruptedBy, "");
    // The resolver configuration is kept as JSON text, so it is parsed here before a look inside.
    // The server has gained port 53, which the nameserver line did not give.
    EXPECT_EQ(nlohmann::json::parse(read->resolver)["servers"][0], "127.0.0.9:53");

    // This run differs in threshold, transport and signal, while its host and resolver
    // configuration stay the same, so one merge shows both outcomes.
    RunFacts other = sampleRun();
    other.settings.limit = 20;
    other.transport = "io_uring";
    other.interruptedBy = SIGTERM;
    RecordContent merged;
    ASSERT_TRUE(merged.merge(*read));
    ASSERT_TRUE(merged.merge(*readRecord(recordText(std::move(other)), error)));
    const nlohmann::json out = nlohmann::json::parse(mergedRecordText(merged));
    EXPECT_EQ(out["run"]["host"], "www.load.test");
    // Thresholds of 10 and 20 have no common value, so neither is reported.
    EXPECT_EQ(out["run"]["threshold_ms"], nullptr);
    EXPECT_EQ(out["run"]["transport"], "");
    EXPECT_EQ(out["run"]["interrupted_by"], nullptr);
    // Both runs used the same configuration, so it survives the merge; ndots is 1 by default, as
    // the sample sets no options.
    EXPECT_EQ(out["resolver"]["ndots"], 1);
}

// Records of this format's first version, as the build before the record's
// fields were listed once wrote them (a run and a merge of two), still
// read, and what they say survives a merge and a write.
TEST(Record, FirstVersionRecordsStillRead) {
    for (const char* name : {"record-v1.json", "merged-v1.json"}) {
        std::ifstream file(std::string(RESOLVLOAD_TEST_DATA) + "/" + name);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A data file that did not open leaves the text empty, and parse then throws, so the test
        // fails instead of comparing nothing.
        const nlohmann::json original = nlohmann::json::parse(text);
        std::string error;
        const std::optional<RecordContent> read = readRecord(text, error);
        ASSERT_TRUE(read) << name << ": " << error;
        // Merging into an empty record must change no count, which is why the sections can be
        // compared with the original as they stand.
        RecordContent merged;
        ASSERT_TRUE(merged.merge(*read));
        const nlohmann::json again = nlohmann::json::parse(mergedRecordText(merged));
        for (const char* section : {"totals", "latency_us", "failures", "queries", "lost_to_memory"})
            EXPECT_EQ(again[section], original[section]) << name << " " << section;
        // A merge aligns the seconds on the wall clock's; what they hold stays.
        const nlohmann::json& seconds = original["series"]["seconds"];
        ASSERT_EQ(again["series"]["seconds"].size(), seconds.size()) << name;
        // The seconds are compared by position, because their times may have moved; their number
        // was checked first, so the index is good for both arrays.
        for (size_t i = 0; i < seconds.size(); ++i) {
            nlohmann::json want = seconds[i], got = again["series"]["seconds"][i];
            want.erase("at");
            got.erase("at");
            EXPECT_EQ(got, want) << name << " second " << i;
        }
        EXPECT_EQ(again["client"]["mean_in_flight"], original["client"]["mean_in_flight"]) << name;
        EXPECT_EQ(again["run"]["slots"], original["run"]["slots"]) << name;
    }
}

TEST(Record, DamageIsNamedByItsField) {
    // Each case damages its own copy of this one valid record, so the message can come only from
    // that damage. The values are picked against the sample: 5 requests, 1 error, latencies from 4
    // to 20 ms.
    const nlohmann::json good = nlohmann::json::parse(recordText(sampleRun()));
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> damage;
        std::string says;
    };
    // The checks build on one another, so a case must pass the earlier ones to reach its own. A
    // mean of 1000 fails at once against 60 / 5 = 12, while the case with a wrong sum has to bring
    // a matching mean.
    const std::vector<Case> cases{
        {"a second's buckets short", [](nlohmann::json& r) { r["series"]["seconds"][0]["finished"] = 9; },
         "series.seconds[0].buckets add up to 2, not its count 9"},
        {"a second without its time", [](nlohmann::json& r) { r["series"]["seconds"][1]["at"] = "noon"; },
         "series.seconds[1].at is missing or not a UTC time"},
        {"an unknown rcode",
         [](nlohmann::json& r) { r["queries"]["by_server"]["127.0.0.9:53"]["replies_by_rcode"]["OK"] = 1; },
         "queries.by_server.127.0.0.9:53.replies_by_rcode.OK is no rcode"},
        {"a negative count", [](nlohmann::json& r) { r["totals"]["errors"] = -1; },
         "totals.errors is missing or not a count"},
        {"no totals", [](nlohmann::json& r) { r.erase("totals"); }, "totals is missing or not an object"},
        {"a count per lookup that is none", [](nlohmann::json& r) { r["queries"]["per_lookup"]["x"] = 1; },
         "queries.per_lookup.x is no count of them"},
        // Totals that contradict each other or their distribution.
        {"more errors than requests", [](nlohmann::json& r) { r["totals"]["errors"] = 6; },
         "totals.errors is above totals.requests"},
        {"more at the threshold than requests", [](nlohmann::json& r) { r["totals"]["threshold_count"] = 6; },
         "totals.threshold_count is above totals.requests"},
        {"least above greatest", [](nlohmann::json& r) { r["totals"]["min_ms"] = 30; },
         "totals.min_ms is above totals.max_ms"},
        {"a mean far above the greatest", [](nlohmann::json& r) { r["totals"]["mean_ms"] = 1000; },
         "totals.mean_ms is not totals.sum_ms over totals.requests"},
        {"a sum no latencies add up to",
         [](nlohmann::json& r) {
             // 1000 / 5 = 200, so sum and mean agree and the mean check passes. What is left is
             // the range: five latencies between 4 and 20 ms add up to between 20 and 100, and
             // 1000 lies outside it.
             r["totals"]["sum_ms"] = 1000;
             r["totals"]["mean_ms"] = 200;
         },
         "totals.sum_ms does not lie between min and max times requests"},
        {"microseconds that are not the milliseconds", [](nlohmann::json& r) { r["latency_us"]["all"]["sum_us"] = 7; },
         "latency_us.all.sum_us is not totals.sum_ms in microseconds"},
        {"failures that are not the errors", [](nlohmann::json& r) { r["totals"]["errors"] = 0; },
         "latency_us.failed.count is not totals.errors"},
        {"buckets whose counts wrap past 64 bits",
         [](nlohmann::json& r) {
             // The three counts add up to 2 to the power of 64, which wraps to 0 in 64 bits. The
             // message names the second bucket, where the running total first passes INT64_MAX, so
             // the third is not needed for the refusal.
             r["latency_us"]["all"]["buckets"] = {{4000, INT64_MAX}, {8000, INT64_MAX}, {12000, 2}};
         },
         "latency_us.all.buckets holds [8000,9223372036854775807], which is no bucket"},
        {"a field of another type", [](nlohmann::json& r) { r["run"]["host"] = 5; }, "run.host is not text"},
        {"nesting no record has",
         [](nlohmann::json& r) {
             nlohmann::json deep = 1;
             // Twenty rounds put the value inside 20 arrays, past the limit of 16 levels even
             // before the objects around them count. json::array is spelled out because braces
             // around a single json value may copy it instead of wrapping it.
             for (int i = 0; i < 20; ++i) deep = nlohmann::json::array({deep});
             r["latency_us"]["all"]["buckets"] = deep;
         },
         "nested deeper than any record (16 levels)"},
    };
    for (const Case& c : cases) {
        nlohmann::json damaged = good;
        c.damage(damaged);
        std::string error;
        EXPECT_FALSE(readRecord(damaged.dump(), error)) << c.what;
        // The whole message is compared, not a part of it, so rewording an error in the reader
        // means changing it here as well.
        EXPECT_EQ(error, c.says) << c.what;
    }
}

// Counts that fit one record but not two together are refused, not
// wrapped into negative numbers.
TEST(Record, MergedCountsNeverWrap) {
    nlohmann::json huge = nlohmann::json::parse(recordText(sampleRun()));
    // The largest count is still valid in a record by itself, so reading succeeds and the refusal
    // is left to the merge.
    huge["failures"]["by_reason"]["i/o timeout"] = INT64_MAX;
    std::string error;
    std::optional<RecordContent> one = readRecord(huge.dump(), error);
    ASSERT_TRUE(one) << error;
    RecordContent merged;
    // The first merge adds to nothing and fits; the second would need twice INT64_MAX, and merge
    // returns false.
    EXPECT_TRUE(merged.merge(*one));
    EXPECT_FALSE(merged.merge(*one));
}

// What memory could not be had for is said in the record and merges.
TEST(Record, DetailLostToMemoryIsSaidAndMerges) {
    RunFacts run = sampleRun();
    run.detail.lostToMemory = {3, 1};
    std::string error;
    std::optional<RecordContent> read = readRecord(recordText(std::move(run)), error);
    ASSERT_TRUE(read) << error;
    RecordContent merged;
    ASSERT_TRUE(merged.merge(*read));
    // The same record goes in twice to stand for two runs. merge does not look for duplicates, so
    // 3 and 1 become 6 and 2.
    ASSERT_TRUE(merged.merge(*read));
    const nlohmann::json out = nlohmann::json::parse(mergedRecordText(merged));
    EXPECT_EQ(out["lost_to_memory"]["series"], 6);
    EXPECT_EQ(out["lost_to_memory"]["breakdowns"], 2);
}

// The moment a run was asked to start is kept beside its real start, and
// only where one was asked.
// The client set the numbers where its loop threads were busy; starts
// that came late while they waited for a CPU (or the host stole it) are
// the machine's other load's doing, said as that and not as client-bound.
TEST(Record, TheClientIsJudgedByItsOwnTime) {
    struct Case {
        const char* what;
        double busy, waiting, steal;
        int64_t late;
        std::string bound, delayed;  // the start of each reason, "" for none
    };
    const Case cases[] = {
        {"busy loops", 0.95, 0, 0, 0, "the loop threads used 95 %", ""},
        {"late starts, busy loops", 0.6, 0, 0, 500,
         "500 of 10000 scheduled lookups started more than 1 ms late while "
         "the loop threads used 60 %",
         ""},
        {"late starts, waiting for a CPU", 0.187, 0.3, 0, 500, "", "500 of 10000 scheduled lookups"},
        {"late starts, the host's steal", 0.2, 0, 0.2, 500, "", "500 of 10000"},
        {"late starts, neither", 0.2, 0.01, 0, 500, "", ""},
        {"waiting, but on time", 0.2, 0.5, 0, 50, "", ""},
    };
    for (const Case& c : cases) {
        RecordContent r;
        r.loopBusy = c.busy;
        r.loopWaiting = c.waiting;
        r.steal = c.steal;
        r.stages = {StageFigures{.label = "s", .kind = StageKind::rate, .started = 10'000, .late = c.late}};
        judgeClient(r);
        EXPECT_EQ(r.boundReason.substr(0, c.bound.size()), c.bound) << c.what << ": " << r.boundReason;
        EXPECT_EQ(r.boundReason.empty(), c.bound.empty()) << c.what;
        EXPECT_EQ(r.clientBound(), !c.bound.empty()) << c.what;
        EXPECT_EQ(r.delayedReason.substr(0, c.delayed.size()), c.delayed) << c.what << ": " << r.delayedReason;
        EXPECT_EQ(r.delayedReason.empty(), c.delayed.empty()) << c.what;
    }
}

// The moment a run was asked to start is kept beside its real start, and
// only where one was asked.
TEST(Record, TheAskedStartIsKeptWhereOneWasAsked) {
    std::string error;
    // Without an asked start the key is left out altogether, not written with a null or a zero.
    EXPECT_EQ(recordText(sampleRun()).find("start_asked"), std::string::npos);
    RunFacts late = sampleRun();
    // The run was asked to start 40 seconds before it did; both moments must read back, neither
    // replacing the other.
    late.startAskedMillis = late.startMillis - 40'000;
    const std::optional<RecordContent> read = readRecord(recordText(late), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->startAskedMillis, late.startMillis - 40'000);
    EXPECT_EQ(read->startMillis, late.startMillis);
}

// Text from outside that is no UTF-8 (a host, a scenario's path, a
// search domain) never stops a record being written: such bytes are
// written as U+FFFD, and the record reads back.
TEST(Record, TextThatIsNoUtf8IsWrittenReplaced) {
    RecordContent c = runContent(sampleRun());
    c.host = "a\xff.test";
    c.scenario = "sc\xe9nario.yaml";
    c.detail.failuresByReason["no such host \xc0"] = 0;
    std::string text;
    ASSERT_NO_THROW(text = mergedRecordText(c));
    std::string error;
    const std::optional<RecordContent> read = readRecord(text, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->host, "a\xef\xbf\xbd.test");
    EXPECT_EQ(read->scenario, "sc\xef\xbf\xbdnario.yaml");
}

TEST(Labels, KeyValuePairsAreReadOrRefusedWithWhy) {
    std::string error;
    EXPECT_EQ(parseLabels("", error), Labels{});
    EXPECT_EQ(parseLabels("pod=resolvload-3-x7,node=n1,zone=,index=3", error),
              (Labels{{"index", "3"}, {"node", "n1"}, {"pod", "resolvload-3-x7"}, {"zone", ""}}));
    const struct {
        std::string text;
        const char* said;
    } bad[] = {{"node", "is no key=value"},
               {"node=a,node=b", "node is given twice"},
               {"1node=a", "is no label name"},
               {"no de=a", "is no label name"},
               {"quantile=1", "is no label name"},
               {"node=a\nb", "control character"},
               {"node=" + std::string(257, 'x'), "longer than 256"},
               {"pod=\xff", "no UTF-8"},
               {[] {
                    std::string many;
                    for (int i = 0; i <= 32; ++i) many += "k" + std::to_string(i) + "=v,";
                    return many;
                }(),
                "more than 32 labels"}};
    for (const auto& c : bad) {
        EXPECT_FALSE(parseLabels(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

// Runs merge by each of their labels; a merged record merges again without
// counting a run twice; the labels kept are those every run shares.
TEST(Record, RunsAreCountedByEachLabel) {
    std::string error;
    auto labelled = [&](Labels labels) {
        RunFacts f = sampleRun();
        f.labels = std::move(labels);
        std::optional<RecordContent> read = readRecord(recordText(std::move(f)), error);
        // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a lambda that
        // returns a record cannot do.
        EXPECT_TRUE(read) << error;
        return *read;
    };
    const RecordContent a = labelled({{"node", "n1"}, {"job", "j"}});
    const RecordContent b = labelled({{"node", "n2"}, {"job", "j"}});
    RecordContent merged;
    ASSERT_TRUE(merged.merge(a));
    ASSERT_TRUE(merged.merge(b));
    // Node n2 now has two runs and job j has two, but they are not the same two: b is in both
    // groups, a only in job j and this one only in node n2.
    ASSERT_TRUE(merged.merge(labelled({{"node", "n2"}, {"job", "k"}})));
    EXPECT_EQ(merged.labels, Labels{});  // job differs, node differs
    EXPECT_EQ(merged.byLabel["node"]["n1"].requests, 5);
    EXPECT_EQ(merged.byLabel["node"]["n2"].requests, 10);
    EXPECT_EQ(merged.byLabel["node"]["n2"].errors, 2);
    // Runs a and b share job j, so its distribution holds 5 + 5 latencies.
    EXPECT_EQ(merged.byLabel["job"]["j"].latency.count(), 10);
    const std::optional<RecordContent> again = readRecord(mergedRecordText(merged), error);
    ASSERT_TRUE(again) << error;
    RecordContent twice;
    // The merged record brings its groups along, n1 with 5 requests and n2 with 10. Merging run a
    // on top adds 5 to n1 alone; had the earlier runs been counted anew, n2 would have grown too.
    ASSERT_TRUE(twice.merge(*again));
    ASSERT_TRUE(twice.merge(a));
    EXPECT_EQ(twice.byLabel["node"]["n1"].requests, 10);
    EXPECT_EQ(twice.byLabel["node"]["n2"].requests, 10);
    // Each node has two lookups at each of 4, 8, 12, 16 and 20 ms, so the median is a 12 ms one.
    // It shows as 11.967 because percentiles come from buckets, not exact values; p99 is held to
    // the exact maximum. Two failures in ten make the 20 %.
    EXPECT_EQ(labelLines(twice, "node"),
              "node=n1: 10 requests, 2 errors (20.000 %), p50 11.967 ms, p99 20.000 ms, max 20.000 ms\n"
              "node=n2: 10 requests, 2 errors (20.000 %), p50 11.967 ms, p99 20.000 ms, max 20.000 ms\n");
    // A label that no run carried gives no lines rather than an error.
    EXPECT_EQ(labelLines(twice, "zone"), "");
    const std::string metrics = openMetricsText(twice);
    EXPECT_NE(metrics.find("resolvload_requests_by_label_total{node=\"n1\"} 10\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("resolvload_latency_by_label_seconds_count{node=\"n2\"} 10\n"), std::string::npos);
    // A run without labels says nothing of them.
    EXPECT_EQ(recordText(sampleRun()).find("labels"), std::string::npos);
}

// Whose lookups a run made is in its record, read back, and groups runs
// as a label does, unless a label of that name says otherwise; the live
// metrics carry it as a label.
TEST(Record, TheResolverGroupsRunsLikeALabel) {
    std::string error;
    auto made = [&](std::string resolver, Labels labels = {}) {
        RunFacts f = sampleRun();
        f.resolverName = std::move(resolver);
        f.labels = std::move(labels);
        std::optional<RecordContent> read = readRecord(recordText(std::move(f)), error);
        EXPECT_TRUE(read) << error;
        return *read;
    };
    const RecordContent musl = made("musl");
    EXPECT_EQ(musl.resolverName, "musl");
    EXPECT_NE(openMetricsText(musl).find("resolvload_resolver{resolver=\"musl\"} 1\n"), std::string::npos);
    RecordContent merged;
    ASSERT_TRUE(merged.merge(musl));
    ASSERT_TRUE(merged.merge(made("go")));
    ASSERT_TRUE(merged.merge(made("go", {{"resolver", "go-1.22"}})));
    EXPECT_EQ(merged.resolverName, "");  // they differ
    EXPECT_EQ(merged.byLabel["resolver"]["musl"].requests, 5);
    EXPECT_EQ(merged.byLabel["resolver"]["go"].requests, 5);
    EXPECT_EQ(merged.byLabel["resolver"]["go-1.22"].requests, 5);
}

// A record too long for one log line goes as parts, each well under the
// 16 KiB at which runtimes split lines, and comes back whole; a short one
// stays one line; parts that do not add up are damage.
TEST(RecordParts, ALongRecordSurvivesTheLogInParts) {
    RunFacts facts = sampleRun();
    for (int i = 0; i < 60; ++i) facts.detail.seconds.emplace_back().latency.record(1000 + i * 997);
    for (auto& second : facts.detail.seconds)
        for (int i = 0; i < 40; ++i) second.latency.record(100 + i * 5003);
    const std::string text = recordText(facts);
    ASSERT_GT(text.size(), 3 * recordPartBytes);
    const std::string lines = recordLines(text, 0x1234);
    EXPECT_NE(lines, text);
    std::vector<std::string> parts;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        parts.push_back(lines.substr(at, end + 1 - at));
        at = end + 1;
    }
    RecordParts assembler;
    std::string error;
    std::optional<std::string> whole;
    for (const std::string& part : parts) {
        EXPECT_LT(part.size(), size_t{16384});
        EXPECT_TRUE(part.starts_with("#resolvload-record-part 0000000000001234 ")) << part.substr(0, 60);
        EXPECT_FALSE(whole);
        whole = assembler.add(part, error);
        EXPECT_EQ(error, "");
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole + "\n", text);
    EXPECT_EQ(assembler.unfinished(), "");
    EXPECT_EQ(recordLines(recordText(sampleRun()), 1), recordText(sampleRun()));  // fits one line

    struct Case {
        std::vector<std::string> lines;
        const char* said;
    };
    std::string changed = parts[1];
    changed[changed.size() - 2] ^= 1;
    for (const Case& c : std::vector<Case>{
             {{parts[1]}, "begins with part 2, not 1"},
             {{parts[0], parts[2]}, "has part 3/"},
             {{parts[0], parts[0]}, "has part 1/"},
             {{"#resolvload-record-part 12 1/2 00 x\n"}, "no such line"},
         }) {
        RecordParts damaged;
        std::string said;
        for (const std::string& line : c.lines) damaged.add(line, said);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    RecordParts flipped;
    for (size_t i = 0; i < parts.size(); ++i) flipped.add(i == 1 ? changed : parts[i], error);
    EXPECT_NE(error.find("checksum differs"), std::string::npos) << error;
    RecordParts cut;
    cut.add(parts[0], error);
    EXPECT_NE(cut.unfinished().find("ends after part 1 of"), std::string::npos);

    // Streams of parts interleaved, none ending: refused once they hold
    // more than the bound, whatever each stream's count says.
    RecordParts streams;
    const std::string piece(recordPartBytes, 'x');
    size_t held = 0;
    for (size_t part = 1; error.find("MiB at once") == std::string::npos && held <= RecordParts::mostOpenBytes; ++part)
        for (int stream = 0; stream < 16; ++stream) {
            char line[128];
            std::snprintf(line, sizeof line, "#resolvload-record-part %016x %zu/30000 0123456789abcdef ", stream, part);
            streams.add(line + piece, error);
            if (!error.empty()) break;
            held += piece.size();
        }
    EXPECT_NE(error.find("records in parts hold more than 128 MiB at once"), std::string::npos) << error;
    EXPECT_LE(held, RecordParts::mostOpenBytes);
}

TEST(Record, OpenMetricsText) {
    std::string error;
    std::optional<RecordContent> read = readRecord(recordText(sampleRun()), error);
    ASSERT_TRUE(read) << error;
    // The reason is put in after reading, so it reaches the metrics without passing the record's
    // checks. Its quotes and newline would end the label or the line early if they were written as
    // they are.
    read->detail.failuresByReason["say \"no\"\n"] = 1;  // escaped in its label
    const std::string text = openMetricsText(*read);
    // The newline at the end of each expected line fixes the whole value: without it, a count of 1
    // would also be found in 10. Latencies are in seconds here, so 20 ms reads 0.020000.
    for (const char* line : {
             "resolvload_requests_total 5\n",
             "resolvload_errors_total 1\n",
             "resolvload_latency_seconds{quantile=\"0.99\"} 0.020000\n",  // clipped to the max
             "resolvload_latency_seconds_count 5\n",
             "resolvload_failures_total{reason=\"i/o timeout\"} 1\n",
             "resolvload_failures_total{reason=\"say \\\"no\\\"\\n\"} 1\n",
             "resolvload_queries_total{server=\"127.0.0.9:53\",transport=\"udp\"} 10\n",
             "resolvload_replies_total{server=\"127.0.0.9:53\",rcode=\"NOERROR\"} 8\n",
             "resolvload_query_timeouts_total{server=\"127.0.0.9:53\"} 2\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_TRUE(text.ends_with("# EOF\n"));
    // In OpenMetrics a counter's family is named without _total, though its samples carry it; the
    // classic format below has the suffix in both places.
    EXPECT_NE(text.find("# TYPE resolvload_requests counter\n"), std::string::npos);
    // The classic format: the same samples, a counter's family named as its
    // sample, no end marker.
    const std::string classic = prometheusText(*read);
    // TYPE and HELP are searched for as one string, so their order and the absence of a line
    // between them are checked as well.
    EXPECT_NE(classic.find("# TYPE resolvload_requests_total counter\n# HELP resolvload_requests_total "),
              std::string::npos);
    EXPECT_NE(classic.find("# TYPE resolvload_latency_seconds summary\n"), std::string::npos);
    EXPECT_NE(classic.find("resolvload_failures_total{reason=\"i/o timeout\"} 1\n"), std::string::npos);
    EXPECT_EQ(classic.find("# EOF"), std::string::npos);
}

}  // namespace

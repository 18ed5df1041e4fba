// The scenario companion's pure parts: a scenario read from YAML (and
// refused with its line and key), the mix of names, the schedule and the
// start policy that keeps to it, and the stages and names in the record.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/record.hpp"
#include "scenario/figures.hpp"
#include "scenario/name_mix.hpp"
#include "scenario/scenario.hpp"
#include "scenario/schedule.hpp"

namespace {

using namespace scenario;
using namespace std::chrono_literals;

// A refusal is reported with the parser's error but does not stop the test: the caller then goes
// on with a default Scenario, so its own expectations may fail as well.
Scenario parsed(const std::string& yaml) {
    std::string error;
    std::optional<Scenario> s = parseScenario(yaml, error);
    EXPECT_TRUE(s) << error;
    return s.value_or(Scenario{});
}

TEST(Scenario, ReadsStagesAndNames) {
    // One entry of each kind and one stage of each shape. The keys max_in_flight and check stand
    // both at the top and in a stage, so the checks on the ramp below show that the stage's own
    // values are the ones it keeps.
    const Scenario s = parsed(R"(
names:
  - name: www.load.test
    weight: 3
  - pattern: "x{random}.load.test"
  - file: names.txt
    weight: 0.5
max_in_flight: 500
seed: 7
check: "errors<=1%"
stages:
  - seconds: 2
    rate: 2000
  - name: ramp
    seconds: 10
    rate: 100
    to: 5000
    max_in_flight: 50
    check: "p99<=20ms"
  - seconds: 1
    slots: 10
    repeat: 3
    off_seconds: 0.5
)");
    ASSERT_EQ(s.names.size(), 3u);
    EXPECT_EQ(s.names[0].label(), "name www.load.test");
    EXPECT_EQ(s.names[0].weight, 3);
    EXPECT_EQ(s.names[1].kind, NameEntry::Kind::pattern);
    // The pattern is kept as the text before and after {random}, with the marker itself gone.
    EXPECT_EQ(s.names[1].patternParts, (std::vector<std::string>{"x", ".load.test"}));
    EXPECT_EQ(s.names[2].kind, NameEntry::Kind::file);
    EXPECT_EQ(s.maxInFlight, 500);
    EXPECT_EQ(s.seed, 7u);
    ASSERT_EQ(s.stages.size(), 3u);
    // A stage without a name is labelled by its position, counted from 1.
    EXPECT_EQ(s.stages[0].label, "1");
    // Without a `to` the rate stays level, so the end of the ramp equals its start.
    EXPECT_EQ(s.stages[0].to, 2000);
    EXPECT_EQ(s.stages[1].label, "ramp");
    EXPECT_EQ(s.stages[1].from, 100);
    EXPECT_EQ(s.stages[1].to, 5000);
    EXPECT_EQ(s.stages[1].maxInFlight, 50);
    EXPECT_EQ(s.stages[1].check, "p99<=20ms");
    EXPECT_EQ(s.stages[2].kind, Stage::Kind::slots);
    // Three bursts of 1 s with a pause of 0.5 s between them: 3 x 1 + 2 x 0.5 = 4. No pause
    // follows the last burst. With the 2 s and 10 s stages before it, the scenario lasts 16 s.
    EXPECT_DOUBLE_EQ(s.stages[2].length(), 4.0);
    EXPECT_DOUBLE_EQ(s.length(), 16.0);
}

// What an entry expects, the run's threshold and drain; a zone named by a
// variable is the user's to set, and a value that is no domain name is
// refused, so it cannot add labels of its own.
TEST(Scenario, ExpectationsThresholdDrainAndTheZonesTheUserSets) {
    Scenario s = parsed(R"(
names:
  - name: www.${ZONE}
  - pattern: "{random}.${ZONE}."
    expect: nxdomain
  - name: a.test
    expect: any
    resolver: go
threshold_ms: 250
drain_seconds: 2.5
stages: [{seconds: 1, rate: 1, resolver: musl}, {seconds: 1, rate: 1}]
)");
    EXPECT_EQ(s.names[0].resolver, std::nullopt);
    EXPECT_EQ(s.names[2].resolver, resolver::Flavour::go);
    EXPECT_EQ(s.stages[0].resolver, resolver::Flavour::musl);
    EXPECT_EQ(s.stages[1].resolver, std::nullopt);
    EXPECT_EQ(s.names[0].expect, Expectation::address);
    EXPECT_EQ(s.names[1].expect, Expectation::nxdomain);
    EXPECT_EQ(s.names[2].expect, Expectation::any);
    EXPECT_EQ(s.thresholdMs, 250);
    EXPECT_EQ(s.drainSeconds, 2.5);
    std::string error;
    const auto none = [](std::string_view) { return std::optional<std::string>(); };
    Scenario unset = s;
    EXPECT_FALSE(substituteVariables(unset, none, error));
    EXPECT_EQ(error, "line 3: names[0]: ${ZONE} is not set: set it to a zone whose servers you run or may load");
    Scenario odd = s;
    EXPECT_FALSE(substituteVariables(
        odd, [](std::string_view) { return std::optional<std::string>("a{random}"); }, error));
    EXPECT_NE(error.find("which is no domain name"), std::string::npos) << error;
    ASSERT_TRUE(substituteVariables(
        s,
        [](std::string_view name) { return name == "ZONE" ? std::optional<std::string>("load.test") : std::nullopt; },
        error))
        << error;
    EXPECT_EQ(s.names[0].text, "www.load.test");
    EXPECT_EQ(s.names[1].patternParts, (std::vector<std::string>{"", ".load.test."}));
    // The names as a scenario's list read back as they were.
    const Scenario again = parsed(namesYaml(s.names, "/d") + "stages: [{seconds: 1, rate: 1}]\n");
    ASSERT_EQ(again.names.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.names[i].text, s.names[i].text);
        EXPECT_EQ(again.names[i].expect, s.names[i].expect);
        EXPECT_EQ(again.names[i].kind, s.names[i].kind);
    }
}

TEST(Scenario, TheShippedScenariosRead) {
    // The files are read from the source tree, through a path the build must define as a string
    // literal, so the test does not depend on its working directory. Renaming a scenario means
    // changing this list.
    for (const char* name : {"lab.yaml", "cluster-dns-mix.yaml", "rollout.yaml", "ramp-to-knee.yaml"}) {
        std::ifstream in(std::string(RESOLVLOAD_SOURCE_DIR "/docs/scenarios/") + name);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string error;
        EXPECT_TRUE(parseScenario(text, error)) << name << ": " << error;
    }
}

TEST(Scenario, RefusalsNameTheLineAndTheKey) {
    const std::string names = "names:\n  - name: a.test\n";
    const struct {
        std::string yaml;
        std::string said;
    } cases[] = {
        {names + "stages:\n  - seconds: 1\n    rate: fast\n", "line 5: stages[0].rate: not a number"},
        {names + "stages:\n  - seconds: 1\n    rate: 10\n    slots: 3\n",
         "line 4: stages[0]: wants one of slots and rate"},
        {names + "stages:\n  - rate: 10\n", "line 4: stages[0].seconds: is missing"},
        {names + "stages:\n  - seconds: 1\n    slots: 2.5\n", "line 5: stages[0].slots: not a whole number"},
        {names + "stages:\n  - seconds: 1\n    rate: -1\n", "line 5: stages[0].rate: out of range"},
        {names + "stages:\n  - seconds: 1\n    rate: 1\n    rat: 2\n", "line 6: stages[0].rat: no such key here"},
        {names + "stages:\n  - seconds: 9999999999\n    rate: 1\n", "stages[0].seconds: out of range"},
        {names + "stages: []\n", "stages: wants a list of at least one"},
        {"names:\n  - pattern: a.test\nstages:\n  - {seconds: 1, rate: 1}\n",
         "line 2: names[0].pattern: has no {random}"},
        {"names:\n  - name: a\n    file: b\nstages:\n  - {seconds: 1, rate: 1}\n", "line 2: names[0]: wants one of"},
        {"names:\n  - name: a\n    weight: 0\nstages:\n  - {seconds: 1, rate: 1}\n", "names[0].weight: a weight of 0"},
        {names + "stages:\n  - seconds: 1\n    rate: 1\n    check: \"\"\n", "stages[0].check: not text"},
        {names, "stages: is missing"},
        {names + "stage:\n  - {seconds: 1, rate: 1}\n", "line 3: stage: no such key here"},
        {"names:\n  - name: a\n    expect: nothing\nstages:\n  - {seconds: 1, rate: 1}\n",
         "line 3: names[0].expect: wants address, nxdomain, nodata, failure or any"},
        {"names:\n  - name: a\n    resolver: bionic\nstages:\n  - {seconds: 1, rate: 1}\n",
         "line 3: names[0].resolver: wants glibc, musl, musl-1.2.3 or go"},
        {names + "stages:\n  - {seconds: 1, rate: 1, resolver: musl-1.2}\n",
         "stages[0].resolver: wants glibc, musl, musl-1.2.3 or go"},
        {names + "drain_seconds: -1\nstages:\n  - {seconds: 1, rate: 1}\n", "drain_seconds: out of range"},
        {names + "threshold_ms: 1.5\nstages:\n  - {seconds: 1, rate: 1}\n", "threshold_ms: not a whole number"},
        {names + "stages:\n  - {name: \"st\xffge\", seconds: 1, rate: 1}\n", "stages[0].name: no UTF-8"},
        {names + "stages: [{seconds: 1, rate: 5}]\nstages: [{seconds: 100, rate: 100000}]\n",
         "line 4: stages: given twice"},
        {names + "stages: [{seconds: 1, rate: 5, rate: 1000000}]\n", "stages[0].rate: given twice"},
        {names + "stages: [{seconds: 1, rate: 5}]\n---\nnames: [{name: b}]\n", "line 5: a second document"},
        {names + "seed: 1.5\nstages: [{seconds: 1, rate: 1}]\n", "seed: not a whole number"},
        {names + "stages: [{seconds: 1, rate: 1}]\nx: " + std::string(1000, '[') + std::string(1000, ']') + "\n",
         "nested deeper than any scenario nests"},
        {"names: [\n", "line "},
        {"- just\n- a list\n", "a scenario is a mapping"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseScenario(c.yaml, error)) << c.yaml;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.yaml << "said: " << error;
    }
}

TEST(Scenario, HostileTextIsRefusedInBoundedTime) {
    std::string error;
    EXPECT_FALSE(parseScenario(std::string(maxScenarioBytes + 1, ' '), error));
    EXPECT_NE(error.find("larger than any scenario"), std::string::npos);
    // Nesting that a recursive reader would follow until its stack ran out.
    EXPECT_FALSE(parseScenario(std::string(100000, '['), error));
    const std::string many = "names:\n" + [] {
        std::string list;
        for (size_t i = 0; i <= maxEntries; ++i) list += "  - name: a.test\n";
        return list;
    }() + "stages:\n  - {seconds: 1, rate: 1}\n";
    EXPECT_FALSE(parseScenario(many, error));
    EXPECT_NE(error.find("longer than"), std::string::npos);
    // A small file that asks for a billion bursts is refused, not planned.
    std::string bursts = "names: [{name: a.test}]\nstages:\n";
    for (int i = 0; i < 1000; ++i) bursts += "  - {seconds: 0.001, rate: 1, repeat: 1000000}\n";
    EXPECT_FALSE(parseScenario(bursts, error));
    EXPECT_NE(error.find("stages: more than 100000 bursts together (1000000000)"), std::string::npos) << error;
}

TEST(Scenario, NameFilesTakeANameAndAnOptionalWeightALine) {
    NameEntry entry;
    std::string error;
    ASSERT_TRUE(parseNameList("# names\nwww.a.test\n\n  b.test 3 # hot\r\nc.test\t0.5\n", entry, error)) << error;
    ASSERT_EQ(entry.fileNames.size(), 3u);
    EXPECT_EQ(entry.fileNames[0], "www.a.test");
    EXPECT_EQ(entry.fileNames[1], "b.test");
    EXPECT_EQ(entry.fileNames[2], "c.test");
    EXPECT_EQ(entry.fileCumulative, (std::vector<double>{1, 4, 4.5}));
    // A file of many names costs little more than its bytes.
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "n" + std::to_string(i) + ".test\n";
    NameEntry big;
    ASSERT_TRUE(parseNameList(many, big, error)) << error;
    EXPECT_EQ(big.fileNames.size(), 100000u);
    EXPECT_EQ(big.fileNames[99999], "n99999.test");
    EXPECT_TRUE(big.fileCumulative.empty());
    const struct {
        const char* text;
        const char* said;
    } bad[] = {{"a.test x\n", "line 1: \"x\" is not a weight (a number above 0, at most 1e9)"},
               {"a.test\nb.test 0\n", "line 2: \"0\" is not a weight (a number above 0, at most 1e9)"},
               {"a.test 1 2\n", "line 1: not a name and a weight"},
               {"# only a comment\n\n", "holds no names"}};
    for (const auto& c : bad) {
        NameEntry e;
        EXPECT_FALSE(parseNameList(c.text, e, error)) << c.text;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

// Builds entries without the YAML parser, so it has to do the parser's split itself:
// "c{random}.test" becomes "c" and ".test". A text without the marker keeps the entry's default
// kind.
std::vector<NameEntry> mixOf(std::vector<std::pair<std::string, double>> names) {
    std::vector<NameEntry> entries;
    for (auto& [text, weight] : names) {
        NameEntry e;
        e.text = text;
        e.weight = weight;
        if (text.find("{random}") != std::string::npos) {
            e.kind = NameEntry::Kind::pattern;
            e.patternParts = {text.substr(0, text.find('{')), text.substr(text.find('}') + 1)};
        }
        entries.push_back(e);
    }
    return entries;
}

TEST(NameMix, EntriesFollowTheirWeightsExactly) {
    // The weights add up to 4.5, so 100,000 lookups should give about 66,667, 22,222 and 11,111.
    // The check below allows a difference of only 1, which independent random draws would not keep
    // to: the mix has to spread its entries evenly.
    const std::vector<NameEntry> entries = mixOf({{"a.test", 3}, {"b.test", 1}, {"c{random}.test", 0.5}});
    NameMix mix(entries, 1, 0);
    std::map<int32_t, int64_t> counts;
    std::set<std::string> labels;
    constexpr int64_t lookups = 100'000;
    for (int64_t i = 0; i < lookups; ++i) {
        Order order;
        mix.fill(order);
        ++counts[order.entry];
        // An order's entry is its index in `entries`, so 2 is the pattern. Its names are made up
        // as they are needed and can only be checked by their two fixed ends.
        if (order.entry == 2) {
            EXPECT_TRUE(order.name().starts_with("c") && order.name().ends_with(".test"));
            labels.insert(std::string(order.name()));
        } else {
            EXPECT_EQ(order.name(), entries[static_cast<size_t>(order.entry)].text);
        }
    }
    for (int32_t e = 0; e < 3; ++e)
        EXPECT_NEAR(static_cast<double>(counts[e]), lookups * entries[static_cast<size_t>(e)].weight / 4.5, 1.0) << e;
    EXPECT_EQ(labels.size(), static_cast<size_t>(counts[2]));  // every label fresh
}

TEST(NameMix, ASeedRepeatsTheSequenceAndThreadsNeverShareALabel) {
    NameEntry file;
    file.kind = NameEntry::Kind::file;
    for (const char* name : {"a.test", "b.test", "c.test", "d.test"}) file.fileNames.add(name);
    file.fileCumulative = {1, 2, 3, 8};
    std::vector<NameEntry> entries = mixOf({{"{random}.test", 1}});
    entries.push_back(file);
    auto sequence = [&](uint64_t seed, uint32_t stream) {
        NameMix mix(entries, seed, stream);
        std::vector<std::string> names;
        for (int i = 0; i < 20000; ++i) {
            Order order;
            mix.fill(order);
            names.emplace_back(order.name());
        }
        return names;
    };
    const std::vector<std::string> first = sequence(42, 0);
    EXPECT_EQ(first, sequence(42, 0));
    EXPECT_NE(first, sequence(43, 0));
    std::set<std::string> labels;
    std::map<std::string, int> fromFile;
    for (uint32_t stream = 0; stream < 4; ++stream)
        for (const std::string& name : sequence(42, stream)) {
            if (name.size() > 7)
                EXPECT_TRUE(labels.insert(name).second) << name;
            else
                ++fromFile[name];
        }
    EXPECT_EQ(labels.size(), 4u * 10000u);
    // d.test weighs 5 of 8: 25,000 of 40,000 expected, within a few deviations.
    EXPECT_NEAR(fromFile["d.test"], 25000, 500);
    EXPECT_EQ(randomLabel(0), "0000000000000");
    EXPECT_EQ(randomLabel(UINT64_MAX).size(), 13u);
}

// The phase starts at 0 and runs for `length` seconds, its rate going from `from` to `to` per
// second. The cap of 1000 is high enough to stay out of the way unless a test passes that many in
// flight.
Phase ratePhase(double from, double to, double length, int64_t cap = 1000) {
    return Phase{0, Stage::Kind::rate, 0, length, from, to, cap};
}

TEST(Schedule, DueTimesAreTheIntegralOfTheRate) {
    const Phase flat = ratePhase(2000, 2000, 6);
    EXPECT_EQ(dueCount(flat), 12000);
    EXPECT_DOUBLE_EQ(dueOffset(flat, 1), 0.0005);
    EXPECT_DOUBLE_EQ(dueOffset(flat, 11999), 11999.0 / 2000);
    const struct { double from, to; } ramps[] = {{0, 1000}, {100, 5000}, {5000, 100}, {1000, 0}};
    for (const auto& r : ramps) {
        const Phase ramp = ratePhase(r.from, r.to, 10);
        const int64_t count = dueCount(ramp);
        EXPECT_EQ(count, static_cast<int64_t>(10 * (r.from + r.to) / 2)) << r.from << "->" << r.to;
        double last = -1;
        for (int64_t j = 0; j < count; ++j) {
            const double t = dueOffset(ramp, j);
            ASSERT_GT(t, last) << j;
            ASSERT_LT(t, 10.0) << j;
            last = t;
        }
        // Half way through the ramp, the count is the integral so far.
        EXPECT_NEAR(static_cast<double>(dueBetween({ramp}, -1, 5)), 5 * r.from + (r.to - r.from) * 25 / 20, 1.0);
    }
    Scenario s = parsed(
        "names: [{name: a}]\nstages:\n  - {seconds: 1, slots: 10, repeat: 3, off_seconds: 0.5}\n"
        "  - {seconds: 2, rate: 10}\n");
    const std::vector<Phase> phases = phasesOf(s, 77);
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_DOUBLE_EQ(phases[2].start, 3.0);
    EXPECT_DOUBLE_EQ(phases[3].start, 4.0);
    EXPECT_EQ(phases[3].maxInFlight, 77);
    // A pause between bursts is the stage's; the last burst has none after it.
    const struct {
        double at;
        int64_t stage, burst;
        bool pause;
    } places[] = {{-0.5, 0, 0, false}, {0.5, 1, 1, false}, {1.2, 1, 1, true}, {1.7, 1, 2, false},
                  {3.5, 1, 3, false},  {4.1, 2, 0, false}, {9.0, 2, 0, false}};
    for (const auto& p : places) {
        const SchedulePlace place = placeAt(phases, p.at);
        EXPECT_EQ(place.stage, p.stage) << p.at;
        EXPECT_EQ(place.burst, p.burst) << p.at;
        EXPECT_EQ(place.pause, p.pause) << p.at;
    }
    EXPECT_EQ(dueBetween(phases, 4, 5), 10);
    EXPECT_EQ(slotsAt(Phase{0, Stage::Kind::slots, 0, 10, 10, 20, 0}, 5), 15);
}

// Drives one thread's policy on a clock of its own.
struct Driven {
    std::vector<Phase> phases;
    std::vector<NameEntry> entries;
    ThreadStarts starts;
    SchedulePolicy policy;
    LoadClock::time_point epoch = LoadClock::now();

    Driven(std::vector<Phase> p, uint32_t thread = 0, uint32_t threads = 1, size_t stages = 1,
           std::vector<NameEntry> names = mixOf({{"a.test", 1}}))
        : phases(std::move(p)),
          entries(std::move(names)),
          starts(stages, entries.size()),
          policy(phases, entries, 1, thread, threads, starts) {
        policy.begin(epoch);
    }
    // Every order due by `at` with `inFlight` in flight.
    std::vector<Order> takeAt(std::chrono::nanoseconds at, int64_t inFlight = 0) {
        std::vector<Order> orders;
        while (std::optional<Order> order = policy.next(epoch + at, inFlight)) orders.push_back(std::move(*order));
        return orders;
    }
};

TEST(SchedulePolicy, StartsWhatFellDueTimedFromItsDueTime) {
    Driven d({ratePhase(1000, 1000, 1)});
    EXPECT_EQ(d.takeAt(0ms).size(), 1u);
    // The loop is woken a little after the next due time, for the starts
    // due meanwhile to go together; near the burst's end, on time.
    EXPECT_EQ(d.policy.nextDue(), d.epoch + 1ms + startSlack);
    {
        Driven end({ratePhase(4000, 4000, 1)});
        EXPECT_EQ(end.takeAt(999500us).size(), 3999u);
        EXPECT_EQ(end.policy.nextDue(), end.epoch + 999750us);
    }
    // Late: 10 lookups fell due meanwhile; each keeps its own due time.
    const std::vector<Order> late = d.takeAt(10500us);
    ASSERT_EQ(late.size(), 10u);
    for (size_t i = 0; i < late.size(); ++i) EXPECT_EQ(late[i].due, d.epoch + std::chrono::milliseconds(i + 1));
    EXPECT_EQ(d.starts.stages[0].late.load(), 9);  // all but the one due 10 ms in
    EXPECT_EQ(d.starts.stages[0].lateness.max() / 1000, 9);
    // At the cap what falls due is refused, and so it is with every slot busy.
    EXPECT_TRUE(d.takeAt(15500us, 1000).empty());
    EXPECT_EQ(d.starts.stages[0].refused.load(), 5);
    EXPECT_EQ(d.starts.stages[0].started.load(), 11);
    EXPECT_EQ(d.takeAt(1s).size(), 1000u - 16u);
    EXPECT_FALSE(d.policy.nextDue());
}

// A client that fell behind misses what it did not start by its burst's
// end, and the next burst starts on its own schedule; what fell due is the
// schedule's count whatever the client did, so due = started + refused +
// missed, and of those started, what did not finish is unfinished.
TEST(SchedulePolicy, WhatTheClientDidNotStartIsMissedAndTheNextBurstKeepsItsTime) {
    Scenario s = parsed(
        "names: [{name: a}, {name: b}]\nstages:\n  - {seconds: 1, rate: 1000}\n"
        "  - {seconds: 1, rate: 100, repeat: 2, off_seconds: 1}\n");
    Driven d(phasesOf(s, 1000), 0, 1, 2, s.names);
    EXPECT_EQ(d.takeAt(500ms).size(), 501u);
    // Asleep until 1.5 s: the rest of the first stage is gone, the second's
    // first burst starts as due.
    const std::vector<Order> late = d.takeAt(1500ms);
    ASSERT_EQ(late.size(), 51u);
    EXPECT_EQ(late.front().due, d.epoch + 1s);
    EXPECT_EQ(late.front().stage, 1);
    // At the cap, refused; then asleep past the first burst into the pause,
    // and the second burst on time.
    EXPECT_TRUE(d.takeAt(1700ms, 1000).empty());
    EXPECT_TRUE(d.takeAt(2500ms).empty());
    EXPECT_EQ(d.takeAt(3100ms).size(), 11u);

    std::vector<std::unique_ptr<ThreadStarts>> starts;
    starts.push_back(std::make_unique<ThreadStarts>(2, 2));
    for (size_t i = 0; i < 2; ++i) {
        starts[0]->stages[i].started.store(d.starts.stages[i].started.load());
        starts[0]->stages[i].refused.store(d.starts.stages[i].refused.load());
    }
    starts[0]->entries[0].store(300);
    starts[0]->entries[1].store(263);
    RunDetail detail;
    detail.byStage.resize(2);
    detail.byStage[0].requests = 500;  // one of its 501 never came back
    detail.byStage[1].requests = 62;
    detail.byEntry.resize(2);
    detail.byEntry[0].requests = 300;
    detail.byEntry[1].requests = 262;
    const std::vector<StageFigures> f = stageFigures(s, d.phases, detail, starts, 5.0);
    EXPECT_EQ(f[0].due, 1000);
    EXPECT_EQ(f[0].started, 501);
    EXPECT_EQ(f[0].missed, 499);
    EXPECT_EQ(f[0].unfinished, 1);
    EXPECT_EQ(f[1].due, 200);
    EXPECT_EQ(f[1].started, 62);
    EXPECT_EQ(f[1].refusedByCap, 20);
    EXPECT_EQ(f[1].missed, 118);
    EXPECT_DOUBLE_EQ(f[0].askedRate, 1000);  // the rate asked, not what the client did
    EXPECT_DOUBLE_EQ(f[0].achievedRate, 501);
    EXPECT_DOUBLE_EQ(f[0].finishedRate, 500);
    // Cut short half way into a burst: only what had fallen due by then.
    EXPECT_EQ(dueBy(d.phases[1], 0.5), 51);
    EXPECT_EQ(dueBy(d.phases[1], -0.1), 0);
    EXPECT_EQ(dueBy(d.phases[1], 9), 100);
    const std::vector<EntryFigures> e = entryFigures(s, detail, starts);
    EXPECT_EQ(e[0].unfinished, 0);
    EXPECT_EQ(e[1].unfinished, 1);
    EXPECT_NE(stageLine(f[0]).find("1000 due, 501 started ("), std::string::npos) << stageLine(f[0]);
    EXPECT_NE(stageLine(f[0]).find("0 refused by the cap, 499 missed, 1 unfinished; 501.0/s started, 500.0/s finished"),
              std::string::npos)
        << stageLine(f[0]);
}

// Labels and names come from a file: a line shows them quoted where they
// could break it, so none can forge a report or reach the terminal raw.
TEST(ScenarioLines, LabelsAndNamesCannotBreakTheirLines) {
    const std::string forged =
        "x\nrequest count\xEF\xBC\x9A"
        "999\n\x1b[2J";
    StageFigures stage;
    stage.label = forged;
    stage.kind = StageKind::rate;
    EntryFigures entry;
    entry.label = "name " + forged;
    SecondView second;
    second.stage = forged;
    for (const std::string& line : {stageLine(stage), entryLine(entry, 1), progressLine(second)}) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_NE(line.find("x\\nrequest count"), std::string::npos) << line;
    }
    std::string error;
    EXPECT_FALSE(parseScenario("names: [{name: a}]\nstages: [{seconds: 1, rate: 1}]\n\"k\\ney\\x1b\": 1\n", error));
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
}

TEST(SchedulePolicy, ThreadsTakeTurnsAndShareTheCap) {
    // The due times of the three threads in whole microseconds. Lookups are about 333 us apart, so
    // cutting to microseconds cannot make two of them equal, and a failed insert means two threads
    // took the same one.
    std::set<int64_t> dues;
    for (uint32_t thread = 0; thread < 3; ++thread) {
        Driven d({ratePhase(3000, 3000, 1, 4)}, thread, 3);
        const std::vector<Order> orders = d.takeAt(1s);
        EXPECT_EQ(orders.size(), 1000u);
        for (const Order& o : orders) EXPECT_TRUE(dues.insert((o.due - d.epoch).count() / 1000).second);
        Driven capped({ratePhase(3000, 3000, 1, 4)}, thread, 3);
        // The cap of 4 splits into 2, 1 and 1, so one lookup in flight on thread 0, or none on the
        // others, is still below the share and each thread can take its 1000.
        EXPECT_EQ(capped.takeAt(1s, thread == 0 ? 1 : 0).size(), thread == 0 ? 1000u : 1000u);
        EXPECT_TRUE(capped.takeAt(2s, thread == 0 ? 2 : 1).empty());  // shares of 4: 2, 1, 1
    }
    EXPECT_EQ(dues.size(), 3000u);
}

// Where only two of three planned loop threads start, the two take every
// lookup between them.
TEST(SchedulePolicy, ThreadsThatStartedTakeOverTheTurnsOfThoseThatDidNot) {
    std::set<int64_t> dues;
    for (uint32_t thread = 0; thread < 2; ++thread) {
        Driven d({ratePhase(3000, 3000, 1)}, thread, 3);
        // The policy was built as one of three and would take 1000 lookups. Sharing again between
        // two, before any order is taken, gives each 1500 and leaves no gap in the 3000.
        d.policy.reshare(thread, 2);
        for (const Order& o : d.takeAt(1s)) EXPECT_TRUE(dues.insert((o.due - d.epoch).count() / 1000).second);
    }
    EXPECT_EQ(dues.size(), 3000u);
}

TEST(SchedulePolicy, SlotsFollowTheirRampAndStagesFollowInTurn) {
    Driven d({Phase{0, Stage::Kind::slots, 0, 1, 10, 30, 0}, Phase{0, Stage::Kind::rate, 2, 1, 100, 100, 50}});
    auto startsAt = [&](std::chrono::nanoseconds at, int64_t inFlight) {
        return d.policy.next(d.epoch + at, inFlight).has_value();
    };
    EXPECT_TRUE(startsAt(0ms, 9));
    EXPECT_FALSE(startsAt(0ms, 10));
    EXPECT_EQ(d.policy.nextDue(), d.epoch + 1ms);  // the ramp grows
    EXPECT_TRUE(startsAt(500ms, 19));
    EXPECT_FALSE(startsAt(500ms, 20));
    // The pause before the next stage, then its first lookup.
    EXPECT_FALSE(startsAt(1500ms, 0));
    EXPECT_EQ(d.policy.nextDue(), d.epoch + 2s + startSlack);
    EXPECT_EQ(d.takeAt(2s).size(), 1u);
}

TEST(SchedulePolicy, WithEverySlotBusyWhatFallsDueIsRefused) {
    Driven d({ratePhase(1000, 1000, 10)});
    // whenFull takes no time and so goes by the real clock, which is why this test has to sleep.
    // After at least 5 ms the lookups due at 0 to 5 ms are past, enough for the 5 refusals
    // expected below.
    std::this_thread::sleep_for(5ms);
    const std::optional<LoadClock::time_point> again = d.policy.whenFull();
    ASSERT_TRUE(again);
    // The time to ask again may be slightly past when it is compared, since the clock moves on
    // between the two calls; hence the millisecond of slack.
    EXPECT_GT(*again, LoadClock::now() - 1ms);
    EXPECT_GE(d.starts.stages[0].refused.load(), 5);
    EXPECT_EQ(d.starts.stages[0].started.load(), 0);
}

TEST(ScenarioRecord, StagesAndNamesReadBackAndMergeByLabel) {
    RecordContent c;
    c.runs = 1;
    c.scenario = "rollout.yaml";
    c.seed = "42";
    StageFigures stage;
    stage.label = "ramp";
    stage.kind = StageKind::rate;
    stage.from = 100;
    stage.to = 200;
    stage.seconds = 2;
    stage.counts.requests = 3;
    stage.counts.errors = 1;
    stage.counts.failuresByReason["timed out"] = 1;
    for (int64_t us : {100, 200, 300}) stage.counts.latency.record(us);
    stage.due = 4;
    stage.started = 3;
    stage.late = 1;
    stage.refusedByCap = 1;
    stage.lateness.record(1500);
    c.stages = {stage};
    EntryFigures entry;
    entry.label = "pattern {random}.test";
    entry.kind = "pattern";
    entry.weight = 2;
    entry.counts = stage.counts;
    c.names = {entry};
    c.totals.count = 3;
    c.totals.errCount = 1;
    c.detail.all = stage.counts.latency;
    c.detail.succeeded.record(100);
    c.detail.succeeded.record(200);
    c.detail.failed.record(300);
    c.series[1'766'318'400'000].stage = 1;
    const std::string text = mergedRecordText(c);
    std::string error;
    std::optional<RecordContent> read = readRecord(text, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->scenario, "rollout.yaml");
    EXPECT_EQ(read->seed, "42");
    ASSERT_EQ(read->stages.size(), 1u);
    EXPECT_EQ(read->stages[0].label, "ramp");
    EXPECT_EQ(read->stages[0].refusedByCap, 1);
    EXPECT_EQ(read->stages[0].lateness.count(), 1);
    EXPECT_EQ(read->stages[0].counts.failuresByReason.at("timed out"), 1);
    ASSERT_EQ(read->names.size(), 1u);
    EXPECT_EQ(read->names[0].weight, 2);
    EXPECT_EQ(read->series.begin()->second.stage, 1);
    EXPECT_EQ(mergedRecordText(*read), text);

    RecordContent merged;
    ASSERT_TRUE(merged.merge(*read));
    StageFigures other = stage;
    other.label = "burst";
    read->stages.push_back(other);
    ASSERT_TRUE(merged.merge(*read));
    ASSERT_EQ(merged.stages.size(), 2u);
    EXPECT_EQ(merged.stages[0].counts.requests, 6);
    EXPECT_EQ(merged.stages[0].from, 200);  // what runs together ask for adds up
    EXPECT_EQ(merged.stages[1].label, "burst");
    EXPECT_EQ(merged.names[0].counts.latency.count(), 6);

    // A group whose latencies are not its requests' is damage.
    std::string damaged = text;
    damaged.replace(damaged.find("\"requests\":3,\"errors\":1,\"expected\""), 13, "\"requests\":9,");
    EXPECT_FALSE(readRecord(damaged, error));
    EXPECT_NE(error.find("stages.ramp"), std::string::npos) << error;
}

TEST(ScenarioCommand, TakesOneFileAndItsOptions) {
    auto parse = [](std::vector<std::string_view> args) { return parseArguments(args); };
    // Options may stand on either side of the file, and a value may follow as its own argument or
    // after an equals sign.
    Command c = parse({"--seed", "9", "--no-progress", "s.yaml", "--record=r.json"});
    EXPECT_EQ(c.kind, Command::Kind::run);
    EXPECT_EQ(c.seed, 9u);
    EXPECT_EQ(c.progress, false);
    EXPECT_EQ(c.file, "s.yaml");
    EXPECT_EQ(c.recordPath, "r.json");
    EXPECT_EQ(parse({"--plan", "s.yaml"}).kind, Command::Kind::plan);
    EXPECT_EQ(parse({"-h"}).kind, Command::Kind::help);
    // No file, two files, a seed that is not a number, and an option that does not exist.
    for (auto bad : std::vector<std::vector<std::string_view>>{{}, {"a", "b"}, {"--seed", "x", "a"}, {"--rate", "a"}})
        EXPECT_EQ(parse(bad).kind, Command::Kind::error);
}

}  // namespace

#pragma once
// resolvload-sweep's pure parts: its command line, the decisions between
// steps, and the texts it writes. The runs themselves are in sweep_main.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"
#include "stats.hpp"

namespace companions {

struct SweepOptions {
    std::string host;
    int64_t seconds = 10;  // -d: length of each step
    int64_t limit = 0;     // -l: passed through
    std::vector<int64_t> slots{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
    // -rate: open-loop steps, lookups started a second, in place of slots.
    std::vector<int64_t> rates;
    // -names: a scenario file whose names (and rule) each open-loop step
    // takes in place of -host.
    std::string namesFile;
    std::string outDir;        // -o: empty for ./resolvload-sweep-TIMESTAMP
    bool measureTool = false;  // -self: allow names that send no query
};

struct SweepCommand {
    enum class Kind { run, help, error } kind = Kind::run;
    SweepOptions options;
    std::string diagnostics;  // for standard error
};

std::string sweepUsage();

// Pure: the sweep's arguments (after the invocation name).
SweepCommand parseSweepArguments(std::span<const std::string_view> arguments);

// Pure: "1,2,5", "1 2 5" or a mix; every count at least 1, in rising
// order. nullopt if it is no such list.
std::optional<std::vector<int64_t>> parseSlotList(std::string_view text);

// One finished step: the report of its run and the CPU its process used.
struct Step {
    int64_t slots = 0;
    int64_t askedRate = 0;  // an open-loop step's lookups a second; 0 for a step of slots
    StatsSnapshot report;
    int64_t mean = 0;  // as the report printed it
    int64_t seconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    int64_t threads = 0;  // resolvload's event-loop threads in this step
    // From the step's run record: latency percentiles in microseconds, the
    // requests really in flight on average and the part of them held by
    // lookups that had not finished when the step ended, the loop threads'
    // CPU share, and whether the record judged the client the limit.
    int64_t p50 = 0, p90 = 0, p99 = 0, p999 = 0;
    double inFlight = 0;
    double heldByUnfinished = 0;
    double loopBusy = 0;
    bool recordBound = false;
    // An open-loop step's schedule, from its record: lookups due, started,
    // started late, refused by the cap, missed, and unfinished after the
    // drain. Without a record, due is the rate asked over the step.
    int64_t due = 0, started = 0, late = 0, refused = 0, missed = 0, unfinished = 0;
    bool rulesMet = true;  // the step's scenario's rules, where it has any

    // The step's rate: its lookups that finished, a second.
    double rate() const { return seconds > 0 ? static_cast<double>(report.count) / static_cast<double>(seconds) : 0; }
    double startedRate() const { return seconds > 0 ? static_cast<double>(started) / static_cast<double>(seconds) : 0; }
    bool open() const { return askedRate > 0; }
    // What the step asked for: its slots, or its rate.
    int64_t asked() const { return open() ? askedRate : slots; }
    // resolvload itself was the limit: its CPU time reached 90 % of what
    // its threads could use over the run. Its own queueing is then part
    // of the latency shown, and the rate is the tool's, not the resolver's.
    bool toolBound() const {
        return threads > 0 && seconds > 0 &&
               userSeconds + systemSeconds >=
                   clientBoundShare * static_cast<double>(threads) * static_cast<double>(seconds);
    }
    // The client set the step's numbers: by its CPU time, or by its record's
    // judgement.
    bool clientBound() const { return toolBound() || recordBound; }
    // The slots waited on lookups that had not finished when the step ended
    // (a step shorter than the resolver's timeout, queries dropped): at
    // least one slot and a twentieth of those in flight.
    bool outlived() const { return heldByUnfinished >= 1 && heldByUnfinished >= 0.05 * inFlight; }
    double lateShare() const { return started > 0 ? static_cast<double>(late) / static_cast<double>(started) : 0; }
    // The step held: it finished what it asked for, failed no more than 1 %
    // of it and kept its rules, and the client did not set its numbers; of
    // a schedule, at least 99 % of its due lookups finished and none was
    // refused, missed or unfinished.
    bool held() const;
};

// Where the stack turned: the first step whose errors exceed 1 % of its
// requests; or, of slots, whose rate grew by less than 5 % over the step
// before while its latency climbed; or, of a rate, whose lookups finished
// at less than 95 % of the rate asked, or whose latency climbed.
//
// Latency climbs where a step's p50 or p99 is at least double the least of
// the steps before it and at least 1 ms above it (a doubling of
// microseconds is no change an application sees); steps without
// percentiles (no record) are judged by their means in whole milliseconds
// (a least of 0 counting as 1).
std::optional<size_t> turningStep(const std::vector<Step>& steps);

// True once two steps past the turning step have run.
bool sweepDone(const std::vector<Step>& steps);

struct Knee {
    // Of slots: the first step within 10 % of the best rate of the steps
    // that held (a rate the client set says nothing of the resolver), or
    // none where a step the client bound went beyond that best: the
    // resolver's limit was never reached (clientFrom, the first such step).
    // Where the client bound every step (-self), among them all.
    // Of rates: the highest step that held.
    std::optional<size_t> knee;
    std::optional<size_t> clientFrom;
    std::optional<size_t> climb;  // the first step whose latency climbs
};
Knee findKnee(const std::vector<Step>& steps);

std::string csvText(const std::vector<Step>& steps);
// The aligned table: a header, one row a step, and once the sweep is over
// (`final`), the marks and a line naming the knee.
std::string tableHeader(bool open = false);
std::string tableRow(const Step& step, std::string_view note = "");
// What a row says of its step alone: "tool-bound" (its CPU) or
// "client-bound" (its record) where it was, "outlived" where its slots
// waited on lookups that outlived it, "not held" for a schedule that did
// not hold.
std::string stepNote(const Step& step);
std::string tableText(const std::vector<Step>& steps, bool final);
std::string kneeSummary(const std::vector<Step>& steps);

// A gnuplot script that reads sweep.csv and writes sweep.png in its own
// directory. `title` is shown as text; only characters that cannot end a
// gnuplot string are kept of it.
std::string gnuplotScript(const std::vector<Step>& steps, std::string_view title);

}  // namespace companions

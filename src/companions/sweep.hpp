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
    // requests really in flight on average, the loop threads' CPU share.
    int64_t p50 = 0, p90 = 0, p99 = 0, p999 = 0;
    double inFlight = 0;
    double loopBusy = 0;

    double rate() const { return seconds > 0 ? static_cast<double>(report.count) / static_cast<double>(seconds) : 0; }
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
};

// Where the stack turned: the first step whose errors exceed 1 % of its
// requests; or, of slots, whose rate grew by less than 5 % over the step
// before while its latency climbed; or, of a rate, whose lookups finished
// at less than 95 % of the rate asked, or whose latency climbed.
//
// Latency climbs where a step's p50 or p99 is at least double the least of
// the steps before it (a least under 50 us counts as 50 us: below that is
// the noise of one machine); steps without percentiles (no record) are
// judged by their means in whole milliseconds (a least of 0 counting as 1).
std::optional<size_t> turningStep(const std::vector<Step>& steps);

// True once two steps past the turning step have run.
bool sweepDone(const std::vector<Step>& steps);

struct Knee {
    // The first step within 10 % of the best rate, the best too among the
    // steps the tool did not bound (a rate the client set says nothing of
    // the resolver), unless it bound them all.
    std::optional<size_t> knee;
    std::optional<size_t> climb;  // the first step whose latency climbs
};
Knee findKnee(const std::vector<Step>& steps);

std::string csvText(const std::vector<Step>& steps);
// The aligned table: a header, one row a step, and once the sweep is over
// (`final`), the marks and a line naming the knee.
std::string tableHeader(bool open = false);
std::string tableRow(const Step& step, std::string_view note = "");
// What a row says of its step alone: "tool-bound" where it was.
std::string stepNote(const Step& step);
std::string tableText(const std::vector<Step>& steps, bool final);
std::string kneeSummary(const std::vector<Step>& steps);

// A gnuplot script that reads sweep.csv and writes sweep.png in its own
// directory. `title` is shown as text; only characters that cannot end a
// gnuplot string are kept of it.
std::string gnuplotScript(const std::vector<Step>& steps, std::string_view title);

}  // namespace companions

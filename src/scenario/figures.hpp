#pragma once
// resolvload-scenario's pure parts: its command line, what a run's figures
// come to by stage and by entry of the names, and the lines it writes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"
#include "scenario/schedule.hpp"
#include "scenario/scenario.hpp"
#include "stats.hpp"

namespace scenario {

struct Command {
    enum class Kind { run, plan, help, error } kind = Kind::run;
    std::string file;
    std::optional<uint64_t> seed;
    std::optional<bool> progress;  // unset: when standard error is a terminal
    std::string recordPath;        // "" for RESOLVLOAD_RECORD, or none
    std::string diagnostics;       // for standard error
};

std::string usage();

// Pure: the arguments after the invocation name.
Command parseArguments(std::span<const std::string_view> arguments);

// Pure: every stage's figures, from the run's detail and each thread's
// starts; `runSeconds` is how long the run went (an interrupted run's
// stages are cut short, and what fell due in them with them). Of the
// lookups started, those not among the detail's finished are unfinished.
std::vector<StageFigures> stageFigures(const Scenario& scenario, const std::vector<Phase>& phases,
                                       const RunDetail& detail, std::span<const std::unique_ptr<ThreadStarts>> starts,
                                       double runSeconds);
std::vector<EntryFigures> entryFigures(const Scenario& scenario, const RunDetail& detail,
                                       std::span<const std::unique_ptr<ThreadStarts>> starts);

// Pure: "stage LABEL: rate 2000/s for 6 s: 12000 requests, 3 errors,
// p50 0.412 ms, p99 3.100 ms, max 12.000 ms; 12000 due, 11997 started
// (2 late), 3 refused by the cap, 1999.5/s achieved".
std::string stageLine(const StageFigures& stage);
// Pure: "entry LABEL: 5000 requests (50.0 %), 0 errors, p50 ..." (a label
// such as "name www.example.test" or "pattern {random}.example.test").
std::string entryLine(const EntryFigures& entry, int64_t allRequests);

// What a second of the run came to, for the progress line.
struct SecondView {
    int64_t second = 0;  // from 0
    std::string stage;
    std::string asked;     // "2000/s", or "50 slots"
    int64_t inFlight = 0;  // at its end
    SecondCounts counts;   // its starts, finishes, errors and latencies
};
// Pure: "  12 s  stage 2  asked 2000/s  started 1998/s  in flight 101
// p50 0.420 ms  p99 3.100 ms  errors 0".
std::string progressLine(const SecondView& view);

// Pure: the plan of a scenario: each burst with when it starts, what it
// asks for and how many lookups that comes to.
std::string planText(const Scenario& scenario, const std::vector<Phase>& phases, int64_t threads);

}  // namespace scenario

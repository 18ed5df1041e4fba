/*
 * Handles the text at both ends of a scenario run: arguments in, report lines out. parseArguments
 * yields a Command, or a diagnostic with the usage. After a run, stageFigures and entryFigures
 * gather counts into one row per stage and per name entry, matched by index, and stageLine and
 * entryLine print those rows. askedBetween and stageAt need only the planned phases and a time in
 * seconds from the run's start; planText prints the same phases without any results.
 */
#include "scenario/figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "flags.hpp"
#include "quoted.hpp"

namespace scenario {
namespace {

// Three decimals keep every microsecond: 1234 becomes "1.234 ms".
std::string millis(int64_t micros) { return fmt::format("{:.3f} ms", static_cast<double>(micros) / 1000.0); }

std::string latencies(const LatencyHistogram& h) {
    return fmt::format("p50 {}, p99 {}, max {}", millis(h.percentile(0.5)), millis(h.percentile(0.99)),
                       millis(h.max()));
}

// A ramp from 100 to 250 over 30 s reads "rate 100/s to 250/s for 30 s", eight constant slots
// "slots 8 for 30 s". The seconds are those stageFigures added up, so a run cut short shows less
// than its plan.
std::string asked(const StageFigures& s) {
    const bool rate = s.kind == "rate";
    const std::string unit = rate ? "/s" : "";
    std::string text = fmt::format("{} {:g}{}", rate ? "rate" : "slots", s.from, unit);
    if (s.to != s.from) text += fmt::format(" to {:g}{}", s.to, unit);
    return text + fmt::format(" for {:g} s", s.seconds);
}

}  // namespace

std::string usage() {
    return "Usage: resolvload-scenario [--seed N] [--progress | --no-progress] [--record PATH] [--plan] FILE\n"
           "Runs the scenario in FILE (YAML): a mix of names and stages of slots or rates.\n"
           "  --seed N        repeat the sequence of names of a run that printed this seed\n"
           "  --progress      a line a second on standard error (the default on a terminal)\n"
           "  --no-progress   none\n"
           "  --record PATH   write the run record to PATH (as RESOLVLOAD_RECORD does)\n"
           "  --plan          print the stages' schedule and send nothing\n";
}

Command parseArguments(std::span<const std::string_view> arguments) {
    Command command;
    // `apply` switches on a flag's position in `table`, so the two lists must keep the same order.
    enum : size_t { seedFlag, progressFlag, quietFlag, recordFlag, planFlag };
    static constexpr std::array<flags::Flag, 5> table{
        {{"seed"}, {"progress", false}, {"no-progress", false}, {"record"}, {"plan", false}}};
    auto apply = [&](size_t flag, std::string_view value) -> std::optional<std::string> {
        switch (flag) {
            case seedFlag: {
                uint64_t seed = 0;
                // For an unsigned number from_chars takes neither sign nor leading space, and it
                // reports an empty or overflowing value as an error. It stops quietly at the first
                // character that is no digit, hence the check of `end`: "12x" yields 12 but is
                // refused.
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seed);
                if (error != std::errc{} || end != value.data() + value.size())
                    return "--seed wants a whole number, not " + quoted(value);
                command.seed = seed;
                return std::nullopt;
            }
            // This flag and the next write the same field, so whichever is applied last wins.
            case progressFlag: command.progress = true; return std::nullopt;
            case quietFlag: command.progress = false; return std::nullopt;
            case recordFlag:
                if (value.empty()) return "--record needs a path";
                command.recordPath = std::string(value);
                return std::nullopt;
            case planFlag: command.kind = Command::Kind::plan; return std::nullopt;
        }
        return std::nullopt;
    };
    // `apply` writes into `command` during the scan, so the kinds set below replace a plan asked
    // for by --plan. Help is looked at first and wins over a problem or a missing file.
    const flags::Scan scan = flags::scan(arguments, table, flags::Operands::mixed, apply);
    auto error = [&](const std::string& message) {
        command.kind = Command::Kind::error;
        command.diagnostics = "resolvload-scenario: " + message + "\n" + usage();
        return command;
    };
    if (scan.help) {
        command.kind = Command::Kind::help;
        return command;
    }
    if (scan.problem) return error(flags::problemText(*scan.problem, "--"));
    // Holds for --plan too: a schedule can't be printed without its scenario.
    if (scan.operands.size() != 1)
        return error(scan.operands.empty() ? "a scenario file is required" : "one scenario file at a time");
    command.file = std::string(scan.operands.front());
    return command;
}

// Every thread in `starts` must have an entry for each stage of the scenario, as `stages[i]` is
// read unchecked. `detail.byStage` may be shorter; the stages past its end keep their initial
// counts.
std::vector<StageFigures> stageFigures(const Scenario& scenario, const std::vector<Phase>& phases,
                                       const RunDetail& detail, std::span<const std::unique_ptr<ThreadStarts>> starts,
                                       double runSeconds) {
    std::vector<StageFigures> figures(scenario.stages.size());
    for (size_t i = 0; i < figures.size(); ++i) {
        const Stage& stage = scenario.stages[i];
        StageFigures& f = figures[i];
        f.label = stage.label;
        f.kind = stage.kind == Stage::Kind::rate ? "rate" : "slots";
        f.from = stage.from;
        f.to = stage.to;
        if (i < detail.byStage.size()) f.counts = detail.byStage[i];
        for (const auto& thread : starts) {
            const StageStarts& s = thread->stages[i];
            // Relaxed loads put no order between the counters, so the sums agree with one another
            // only once the threads have stopped counting.
            f.due += s.due.load(std::memory_order_relaxed);
            f.started += s.started.load(std::memory_order_relaxed);
            f.late += s.late.load(std::memory_order_relaxed);
            f.refusedByCap += s.refused.load(std::memory_order_relaxed);
            f.lateness.merge(s.lateness);
        }
    }
    // A stage's time under load is that of its bursts, as far as the run got.
    for (const Phase& phase : phases) {
        // A phase from 10 s to 30 s gives 15 s in a run of 25 s, and 0 rather than a negative time
        // in a run of 5 s. A stage with several phases gets their sum.
        const double ran = std::clamp(runSeconds - phase.start, 0.0, phase.length);
        figures[static_cast<size_t>(phase.stage)].seconds += ran;
    }
    for (StageFigures& f : figures) {
        // A stage the run never reached has no time to divide by and keeps its initial rates. For
        // the others both rates are averages over the time run: 300 due in 15 s is 20/s, whatever
        // the ramp.
        if (f.seconds <= 0) continue;
        f.askedRate = static_cast<double>(f.due) / f.seconds;
        f.achievedRate = static_cast<double>(f.started) / f.seconds;
    }
    return figures;
}

std::vector<EntryFigures> entryFigures(const Scenario& scenario, const RunDetail& detail) {
    std::vector<EntryFigures> figures(scenario.names.size());
    for (size_t i = 0; i < figures.size(); ++i) {
        const NameEntry& entry = scenario.names[i];
        figures[i].label = entry.label();
        figures[i].kind = entry.kind == NameEntry::Kind::name      ? "name"
                          : entry.kind == NameEntry::Kind::pattern ? "pattern"
                                                                   : "file";
        figures[i].weight = entry.weight;
        if (i < detail.byEntry.size()) figures[i].counts = detail.byEntry[i];
    }
    return figures;
}

// Lookups the rate phases ask for in the window, as the difference of two running totals; it may
// be a fraction. Slots phases have no schedule to count and add nothing.
double askedBetween(const std::vector<Phase>& phases, double from, double to) {
    double asked = 0;
    for (const Phase& p : phases) {
        if (p.kind != Stage::Kind::rate) continue;
        auto count = [&p](double t) {
            // Clamping to the phase's own time makes both totals equal, and their difference 0,
            // for a window wholly before or after it.
            t = std::clamp(t - p.start, 0.0, p.length);
            // The area under a linear ramp, which needs a length above zero. From 10/s to 30/s
            // over 20 s, the first 10 s ask for 10 * 10 + 20 * 100 / 40 = 150 and the whole phase
            // for 400.
            return p.from * t + (p.to - p.from) * t * t / (2 * p.length);
        };
        asked += count(to) - count(from);
    }
    return asked;
}

// Numbered from 1, with 0 for a time before the first phase. The last match wins, so the phases
// must be in order of start: with starts at 0 s and 10 s for two stages, 9.9 gives 1 and 10 gives
// 2. Past the end the last stage stays.
int64_t stageAt(const std::vector<Phase>& phases, double seconds) {
    int64_t stage = 0;
    for (const Phase& phase : phases)
        if (phase.start <= seconds) stage = phase.stage + 1;
    return stage;
}

std::string stageLine(const StageFigures& s) {
    std::string line = fmt::format("stage {}: {}: {} requests, {} errors, {}", s.label, asked(s), s.counts.requests,
                                   s.counts.errors, latencies(s.counts.latency));
    if (s.kind == "rate")
        line +=
            fmt::format("; {} due, {} started ({} late, p99 {} late), {} refused by the cap, {:.1f}/s achieved", s.due,
                        s.started, s.late, millis(s.lateness.percentile(0.99)), s.refusedByCap, s.achievedRate);
    return line + "\n";
}

std::string entryLine(const EntryFigures& e, int64_t allRequests) {
    // A run without requests shows 0 % instead of dividing by zero; 25 of 200 shows 12.5 %.
    const double share =
        allRequests > 0 ? 100.0 * static_cast<double>(e.counts.requests) / static_cast<double>(allRequests) : 0;
    return fmt::format("names {}: {} requests ({:.1f} %), {} errors, {}\n", e.label, e.counts.requests, share,
                       e.counts.errors, latencies(e.counts.latency));
}

std::vector<std::string> failureLines(const RunDetail::Counts& byReason) {
    std::vector<std::string> lines;
    // Reasons with a count of zero are left out, so a run without failures gives no lines at all.
    for (const auto& [reason, count] : byReason)
        if (count > 0) lines.push_back(fmt::format("failures: {} {}\n", count, reason));
    return lines;
}

std::string progressLine(const SecondView& v) {
    const SecondHistogram& h = v.counts.latency;
    // Seconds are counted from 0 but shown from 1, as the time at which each one ends. The view
    // covers a single second, so its count of starts is already a rate.
    return fmt::format("{:>5} s  stage {}  asked {}  started {}/s  in flight {}  p50 {}  p99 {}  errors {}\n",
                       v.second + 1, v.stage, v.asked, v.counts.started, v.inFlight, millis(h.percentile(0.5)),
                       millis(h.percentile(0.99)), v.counts.errors);
}

std::string planText(const Scenario& scenario, const std::vector<Phase>& phases, int64_t threads) {
    std::string text =
        fmt::format("{} stages, {:g} s, {} loop threads\n", scenario.stages.size(), scenario.length(), threads);
    // One line per phase, not per stage: a stage made of several bursts appears once for each,
    // under the same label and with that burst's own start and length.
    for (const Phase& phase : phases) {
        const Stage& stage = scenario.stages[static_cast<size_t>(phase.stage)];
        const bool rate = phase.kind == Stage::Kind::rate;
        text +=
            fmt::format("{:>9.3f} s  stage {}: {} {:g}", phase.start, stage.label, rate ? "rate" : "slots", phase.from);
        if (phase.to != phase.from) text += fmt::format(" to {:g}", phase.to);
        text += fmt::format(" for {:g} s", phase.length);
        if (rate) text += fmt::format(": {} lookups, at most {} in flight", dueCount(phase), phase.maxInFlight);
        text += "\n";
    }
    return text;
}

}  // namespace scenario

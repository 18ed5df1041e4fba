#include "scenario/figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <charconv>

#include "flags.hpp"
#include "quoted.hpp"

namespace scenario {
namespace {

// Three decimals keep every microsecond: 1234 becomes "1.234 ms".
std::string millis(int64_t micros) { return fmt::format("{:.3f} ms", static_cast<double>(micros) / 1000.0); }

// The percentiles to the precision of their buckets; the greatest is exact.
std::string latencies(const LatencyHistogram& h) {
    return fmt::format("p50 {}, p99 {}, max {}", LatencyHistogram::shown(h.percentile(0.5)),
                       LatencyHistogram::shown(h.percentile(0.99)), millis(h.max()));
}

// "2 errors, 500 failed as expected": the last only where any did.
std::string errors(const GroupCounts& g) {
    std::string text = fmt::format("{} errors", g.errors);
    if (g.expected > 0) text += fmt::format(", {} failed as expected", g.expected);
    return text;
}

// A number as the scenario wrote it: 10000000, not 1e+07.
std::string number(double value) {
    return value == std::floor(value) && std::abs(value) < 1e15 ? fmt::format("{}", static_cast<int64_t>(value))
                                                                : fmt::format("{:g}", value);
}

std::string asked(const StageFigures& s) {
    const bool rate = s.kind == StageKind::rate;
    const std::string unit = rate ? "/s" : "";
    std::string text = fmt::format("{} {}{}", rate ? "rate" : "slots", number(s.from), unit);
    if (s.to != s.from) text += fmt::format(" to {}{}", number(s.to), unit);
    return text + fmt::format(" for {} s", number(s.seconds));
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

std::vector<StageFigures> stageFigures(const Scenario& scenario, const std::vector<Phase>& phases,
                                       const RunDetail& detail, std::span<const std::unique_ptr<ThreadStarts>> starts,
                                       double runSeconds) {
    std::vector<StageFigures> figures(scenario.stages.size());
    for (size_t i = 0; i < figures.size(); ++i) {
        const Stage& stage = scenario.stages[i];
        StageFigures& f = figures[i];
        f.label = stage.label;
        f.resolver = resolver::flavourName(stage.resolver.value_or(resolver::Flavour::glibc));
        f.kind = stage.kind == Stage::Kind::rate ? StageKind::rate : StageKind::slots;
        f.from = stage.from;
        f.to = stage.to;
        if (i < detail.byStage.size()) f.counts = detail.byStage[i];
        for (const auto& thread : starts) {
            const StageStarts& s = thread->stages[i];
            f.started += s.started.load(std::memory_order_relaxed);
            f.late += s.late.load(std::memory_order_relaxed);
            f.refusedByCap += s.refused.load(std::memory_order_relaxed);
            f.lateness.merge(s.lateness);
        }
    }
    // A stage's time under load is that of its bursts, as far as the run
    // got; what fell due in them is the schedule's, whatever the client did.
    for (const Phase& phase : phases) {
        StageFigures& f = figures[static_cast<size_t>(phase.stage)];
        f.seconds += std::clamp(runSeconds - phase.start, 0.0, phase.length);
        if (phase.kind == Stage::Kind::rate) f.due += dueBy(phase, runSeconds - phase.start);
    }
    for (StageFigures& f : figures) {
        // A closed loop's lookups fall due as they start.
        if (f.kind != StageKind::rate) f.due = f.started;
        f.due = std::max(f.due, f.started + f.refusedByCap);
        f.missed = f.due - f.started - f.refusedByCap;
        f.unfinished = std::max<int64_t>(f.started - f.counts.requests, 0);
        if (f.seconds <= 0) continue;
        f.askedRate = static_cast<double>(f.due) / f.seconds;
        f.achievedRate = static_cast<double>(f.started) / f.seconds;
        f.finishedRate = static_cast<double>(f.counts.requests) / f.seconds;
    }
    return figures;
}

std::vector<EntryFigures> entryFigures(const Scenario& scenario, const RunDetail& detail,
                                       std::span<const std::unique_ptr<ThreadStarts>> starts) {
    std::vector<EntryFigures> figures(scenario.names.size());
    for (size_t i = 0; i < figures.size(); ++i) {
        const NameEntry& entry = scenario.names[i];
        figures[i].label = entry.label();
        if (entry.resolver) figures[i].resolver = resolver::flavourName(*entry.resolver);
        figures[i].kind = entry.kind == NameEntry::Kind::name      ? "name"
                          : entry.kind == NameEntry::Kind::pattern ? "pattern"
                                                                   : "file";
        figures[i].weight = entry.weight;
        if (i < detail.byEntry.size()) figures[i].counts = detail.byEntry[i];
        int64_t started = 0;
        for (const auto& thread : starts)
            if (i < thread->entries.size()) started += thread->entries[i].load(std::memory_order_relaxed);
        figures[i].unfinished = std::max<int64_t>(started - figures[i].counts.requests, 0);
    }
    return figures;
}

std::string stageLine(const StageFigures& s) {
    std::string line = fmt::format("stage {}: {}: {} requests, {}, {}", shown(s.label), asked(s), s.counts.requests,
                                   errors(s.counts), latencies(s.counts.latency));
    if (s.kind == StageKind::rate)
        line += fmt::format(
            "; {} due, {} started ({} late, p99 {} late), {} refused by the cap, {} missed, {} unfinished; "
            "{:.1f}/s started, {:.1f}/s finished",
            s.due, s.started, s.late, LatencyHistogram::shown(s.lateness.percentile(0.99)), s.refusedByCap, s.missed,
            s.unfinished, s.achievedRate, s.finishedRate);
    else if (s.unfinished > 0)
        line += fmt::format("; {} unfinished", s.unfinished);
    return line + "\n";
}

std::string entryLine(const EntryFigures& e, int64_t allRequests) {
    const double share =
        allRequests > 0 ? 100.0 * static_cast<double>(e.counts.requests) / static_cast<double>(allRequests) : 0;
    std::string line = fmt::format("entry {}: {} requests ({:.1f} %), {}, {}", shown(e.label), e.counts.requests, share,
                                   errors(e.counts), latencies(e.counts.latency));
    if (e.unfinished > 0) line += fmt::format("; {} unfinished", e.unfinished);
    return line + "\n";
}

std::string progressLine(const SecondView& v) {
    const SecondHistogram& h = v.counts.latency;
    return fmt::format("{:>5} s  stage {}  asked {}  started {}/s  in flight {}  p50 {}  p99 {}  errors {}\n", v.second,
                       shown(v.stage), v.asked, v.counts.started, v.inFlight, SecondHistogram::shown(h.percentile(0.5)),
                       SecondHistogram::shown(h.percentile(0.99)), v.counts.errors);
}

std::string planText(const Scenario& scenario, const std::vector<Phase>& phases, int64_t threads) {
    std::string text = fmt::format("{} {}, {} s, {} loop {}\n", scenario.stages.size(),
                                   scenario.stages.size() == 1 ? "stage" : "stages", number(scenario.length()), threads,
                                   threads == 1 ? "thread" : "threads");
    for (const Phase& phase : phases) {
        const Stage& stage = scenario.stages[static_cast<size_t>(phase.stage)];
        const bool rate = phase.kind == Stage::Kind::rate;
        text += fmt::format("{:>9.3f} s  stage {}: {} {}", phase.start, shown(stage.label), rate ? "rate" : "slots",
                            number(phase.from));
        if (phase.to != phase.from) text += fmt::format(" to {}", number(phase.to));
        text += fmt::format(" for {} s", number(phase.length));
        if (rate) text += fmt::format(": {} lookups, at most {} in flight", dueCount(phase), phase.maxInFlight);
        text += "\n";
    }
    return text;
}

}  // namespace scenario

#include "companions/sweep.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "companions/gnuplot.hpp"
#include "flags.hpp"
#include "list_text.hpp"
#include "settings.hpp"

namespace companions {
namespace {

double millisOf(int64_t micros) { return static_cast<double>(micros) / 1000.0; }

// A rise in a percentile smaller than this is no climb, however many times
// the least it is.
constexpr int64_t leastClimbMicros = 1000;

// Whether every step up to i has the percentiles of a record.
bool havePercentiles(const std::vector<Step>& steps, size_t i) {
    // The + 1 takes in step i itself, so i must be a valid index. One step without percentiles
    // sends the whole comparison to the means, since its zeros would otherwise pass for the least
    // latency.
    return std::all_of(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       [](const Step& s) { return s.p50 > 0 || s.p99 > 0; });
}

// The least of a figure over the steps before i, held at `floor`.
template <typename Figure>
int64_t leastBefore(const std::vector<Step>& steps, size_t i, Figure figure, int64_t floor) {
    // Step 0 is read whatever i is, so the result means "before i" only from i = 1 on; climbed
    // returns early for step 0.
    int64_t least = figure(steps[0]);
    for (size_t k = 1; k < i; ++k) least = std::min(least, figure(steps[k]));
    return std::max(least, floor);
}

int64_t leastMeanBefore(const std::vector<Step>& steps, size_t i) {
    // Means are whole milliseconds: from 0 to 1 ms is rounding, not a climb.
    return leastBefore(
        steps, i, [](const Step& s) { return s.mean; }, 1);
}

// Which figure climbed at step i ("p50", "p99", "mean"), or none.
const char* climbed(const std::vector<Step>& steps, size_t i) {
    if (i == 0) return nullptr;
    if (!havePercentiles(steps, i)) return steps[i].mean >= 2 * leastMeanBefore(steps, i) ? "mean" : nullptr;
    auto p50 = [](const Step& s) { return s.p50; };
    auto p99 = [](const Step& s) { return s.p99; };
    auto climbedBy = [&](auto figure) {
        const int64_t least = leastBefore(steps, i, figure, 0);
        return figure(steps[i]) >= 2 * least && figure(steps[i]) - least >= leastClimbMicros;
    };
    if (climbedBy(p99)) return "p99";
    if (climbedBy(p50)) return "p50";
    return nullptr;
}

bool climbs(const std::vector<Step>& steps, size_t i) { return climbed(steps, i) != nullptr; }

// "p99 6.100 ms, least before it 0.045 ms", or the means where there are
// no percentiles.
std::string climbText(const std::vector<Step>& steps, size_t i) {
    const std::string figure = climbed(steps, i);
    if (figure == "mean")
        return fmt::format("mean {} ms, least before it {} ms", steps[i].mean, leastMeanBefore(steps, i));
    auto value = [&figure](const Step& s) { return figure == "p99" ? s.p99 : s.p50; };
    return fmt::format("{} {:.3f} ms, least before it {:.3f} ms", figure, millisOf(value(steps[i])),
                       millisOf(leastBefore(steps, i, value, 0)));
}

// Exactly 1 % is not over: 10 errors in 1000 requests pass, 11 do not.
bool errorsOverOnePercent(const Step& step) { return step.report.errCount * 100 > step.report.count; }

}  // namespace

bool Step::held() const {
    if (report.count == 0 || errorsOverOnePercent(*this) || !rulesMet || clientBound() || outlived()) return false;
    if (!open()) return true;
    const int64_t asked = due > 0 ? due : askedRate * seconds;
    return report.count * 100 >= asked * 99 && refused == 0 && missed == 0 && unfinished == 0;
}

std::string sweepUsage() {
    return "Usage: resolvload-sweep -host NAME [-d SECONDS] [-l MS] [-c LIST | -rate LIST [-names FILE]] [-o DIR]\n"
           "                        [-self]\n"
           "Runs resolvload once per slot count (or resolvload-scenario once per rate) and writes the capacity\n"
           "curve to DIR:\n"
           "  -host NAME   the name every request resolves (it must send queries); with -rate a pattern too,\n"
           "               {random} a label made up for each lookup, expected not to exist (a cache-miss curve)\n"
           "  -d SECONDS   length of each step (default 10)\n"
           "  -l MS        latency threshold, passed to resolvload (default 0)\n"
           "  -c LIST      slot counts, rising, e.g. 1,10,100 (default 1 2 5 10 20 50 100 200 500 1000 2000 5000)\n"
           "  -rate LIST   open-loop steps instead: lookups started a second, rising, e.g. 1000,5000,20000\n"
           "  -names FILE  with -rate, in place of -host: the names (and rule) of the scenario in FILE\n"
           "  -o DIR       where to write sweep.csv, sweep.txt and sweep.png (default ./resolvload-sweep-TIMESTAMP)\n"
           "  -self        allow a name that sends no query, to measure resolvload itself\n";
}

std::optional<std::vector<int64_t>> parseSlotList(std::string_view text) {
    std::vector<int64_t> slots;
    for (const std::string_view piece : listPieces(text, ", ")) {
        if (piece.empty()) continue;
        std::optional<int64_t> value = parseInteger(piece).value;
        if (!value || *value < 1 || (!slots.empty() && *value <= slots.back())) return std::nullopt;
        slots.push_back(*value);
    }
    if (slots.empty()) return std::nullopt;
    return slots;
}

SweepCommand parseSweepArguments(std::span<const std::string_view> arguments) {
    SweepCommand command;
    SweepOptions& options = command.options;
    enum Flag : size_t { host, seconds, limit, slots, outDir, self, rates, names };
    static constexpr std::array<flags::Flag, 8> table{
        {{"host"}, {"d"}, {"l"}, {"c"}, {"o"}, {"self", false}, {"rate"}, {"names"}}};
    bool hostGiven = false, slotsGiven = false, limitGiven = false;
    auto apply = [&](size_t flag, std::string_view value) -> std::optional<std::string> {
        switch (flag) {
            case host:
                options.host = std::string(value);
                hostGiven = true;
                return std::nullopt;
            case outDir:
                if (value.empty()) return "-o needs a directory";
                options.outDir = std::string(value);
                return std::nullopt;
        case slots: {
                std::optional<std::vector<int64_t>> list = parseSlotList(value);
                if (!list) return "-c wants slot counts of at least 1 in rising order, such as 1,10,100";
                options.slots = std::move(*list);
                slotsGiven = true;
                return std::nullopt;
            }
            case rates: {
                std::optional<std::vector<int64_t>> list = parseSlotList(value);
                if (!list) return "-rate wants lookups a second of at least 1 in rising order, such as 1000,5000";
                options.rates = std::move(*list);
                return std::nullopt;
            }
            case self: options.measureTool = true; return std::nullopt;
            case names:
                if (value.empty()) return "-names needs a scenario file";
                options.namesFile = std::string(value);
                return std::nullopt;
            default: break;
        }
        const IntegerResult number = parseInteger(value);
        if (!number.value)
            return fmt::format("invalid value {} for -{}: {}", quoted(value), table[flag].name, number.reason);
        if (flag == seconds) {
            if (*number.value < 1 || *number.value > 86400) return "-d wants a step length of 1 to 86400 seconds";
            options.seconds = *number.value;
        } else {
            options.limit = *number.value;
            limitGiven = true;
        }
        return std::nullopt;
    };
    const flags::Scan scan = flags::scan(arguments, table, flags::Operands::refused, apply);
    auto error = [&](std::string_view message) {
        command.kind = SweepCommand::Kind::error;
        command.diagnostics = fmt::format("resolvload-sweep: {}\n{}", message, sweepUsage());
        return command;
    };
    if (scan.help) {
        command.kind = SweepCommand::Kind::help;
        return command;
    }
    if (scan.problem) return error(flags::problemText(*scan.problem, "-"));
    if (!hostGiven && options.namesFile.empty()) return error("-host is required");
    if (hostGiven && !options.namesFile.empty()) return error("-host and -names both say what to resolve: give one");
    if (!options.namesFile.empty() && options.rates.empty()) return error("-names goes with -rate");
    if (options.host.find("{random}") != std::string::npos && options.rates.empty())
        return error("a -host with {random} goes with -rate: resolvload resolves one name");
    if (!options.rates.empty() && slotsGiven) return error("-c and -rate are two kinds of sweep: give one of them");
    // An open loop's steps count no threshold: its figures are percentiles.
    if (!options.rates.empty() && limitGiven) return error("-l counts a threshold of slot steps only, not of -rate");
    return command;
}

std::optional<size_t> turningStep(const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        // A step in which no request returned has turned as surely.
        if (steps[i].report.count == 0 || errorsOverOnePercent(steps[i])) return i;
        if (steps[i].open()) {
            // An open-loop step can turn at index 0, since the asked rate gives it something to be
            // measured against. Asked for 1000 a second, it turns when it finishes fewer than 950.
            if (steps[i].rate() < 0.95 * static_cast<double>(steps[i].askedRate) || climbs(steps, i)) return i;
        } else if (i > 0 && steps[i].rate() < 1.05 * steps[i - 1].rate() && climbs(steps, i)) {
            // Slot steps need both signs: going from 1000 to 1040 lookups/s is under 5 % growth,
            // but turns only if latency climbed too.
            return i;
        }
    }
    return std::nullopt;
}

bool sweepDone(const std::vector<Step>& steps) {
    std::optional<size_t> turn = turningStep(steps);
    // The turn is an index, so a turn at step 4 ends the sweep once steps 5 and 6 have run, at a
    // size of 7. Each step is judged only by itself and those before it, so steps added later
    // cannot move a turn already found.
    return turn && steps.size() >= *turn + 3;
}

namespace {

bool allClientBound(const std::vector<Step>& steps) {
    return std::all_of(steps.begin(), steps.end(), [](const Step& s) { return s.clientBound(); });
}

// The steps a knee of slots may be: those that held or, where the client
// bound every step (as when it measures itself), all of them.
std::vector<size_t> kneeCandidates(const std::vector<Step>& steps) {
    const bool allBound = allClientBound(steps);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < steps.size(); ++i)
        if (allBound ? steps[i].report.count > 0 : steps[i].held()) candidates.push_back(i);
    return candidates;
}

// The candidate of the best rate, or none.
std::optional<size_t> bestStep(const std::vector<Step>& steps) {
    // On equal rates the earlier step stays the best, because a later one must be strictly faster.
    std::optional<size_t> best;
    for (size_t i : kneeCandidates(steps))
        if (!best || steps[i].rate() > steps[*best].rate()) best = i;
    return best;
}

}  // namespace

Knee findKnee(const std::vector<Step>& steps) {
    Knee knee;
    for (size_t i = 1; i < steps.size() && !knee.climb; ++i)
        if (climbs(steps, i)) knee.climb = i;
    if (!steps.empty() && steps.front().open()) {
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].held()) knee.knee = i;
        return knee;
    }
    // The best rate is of the candidates only: a rate the client set is its
    // own limit. Where the client went beyond every candidate, the
    // resolver's limit was never seen.
    const std::optional<size_t> best = bestStep(steps);
    const double bestRate = best ? steps[*best].rate() : 0;
    const bool beyond = !allClientBound(steps) && std::any_of(steps.begin(), steps.end(), [&](const Step& s) {
        return s.clientBound() && s.rate() > bestRate;
    });
    if (beyond) {
        for (size_t k = 0; k < steps.size() && !knee.clientFrom; ++k)
            if (steps[k].clientBound()) knee.clientFrom = k;
        return knee;
    }
    for (size_t i : kneeCandidates(steps))
        if (!knee.knee && bestRate > 0 && steps[i].rate() >= 0.9 * bestRate) knee.knee = i;
    return knee;
}

namespace {

// The columns of sweep.csv, in order.
constexpr std::string_view csvColumns[] = {"slots",        "requests",       "errors",     "rate_per_second",
                                           "min_ms",       "mean_ms",        "max_ms",     "threshold_count",
                                           "user_seconds", "system_seconds", "threads",    "tool_bound",
                                           "p50_ms",       "p90_ms",         "p99_ms",     "p99_9_ms",
                                           "in_flight",    "loop_busy",      "asked_rate", "started_per_second",
                                           "refused",      "missed",         "unfinished", "late_share",
                                           "client_bound", "outlived",       "held"};

}  // namespace

std::string csvText(const std::vector<Step>& steps) {
    std::string text;
    for (std::string_view column : csvColumns) {
        if (!text.empty()) text += ',';
        text += column;
    }
    text += '\n';
    for (const Step& s : steps)
        text += fmt::format(
            "{},{},{},{:.1f},{},{},{},{},{:.2f},{:.2f},{},{:d},{:.3f},{:.3f},{:.3f},{:.3f},{:.1f},{:.2f},{},{:.1f},{},{"
            "},{},"
            "{:.4f},{:d},{:d},{:d}\n",
            s.slots, s.report.count, s.report.errCount, s.rate(), s.report.min, s.mean, s.report.max,
            s.report.timeoutCount, s.userSeconds, s.systemSeconds, s.threads, s.toolBound(), millisOf(s.p50),
            millisOf(s.p90), millisOf(s.p99), millisOf(s.p999), s.inFlight, s.loopBusy, s.askedRate, s.startedRate(),
            s.refused, s.missed, s.unfinished, s.lateShare(), s.clientBound(), s.outlived(), s.held());
    return text;
}

// An open loop's steps have their schedule's columns beside: refused,
// missed, unfinished and the share started late.
std::string tableHeader(bool open) {
    std::string header = fmt::format("{:>7} {:>11} {:>9} {:>11} {:>7} {:>8} {:>8} {:>8} {:>7} {:>8} {:>9} {:>8} {:>8}",
                                     open ? "asked/s" : "slots", "requests", "errors", "rate/s", "min ms", "mean ms",
                                     "p50 ms", "p99 ms", "max ms", "over -l", "in flight", "user s", "sys s");
    if (open) header += fmt::format(" {:>8} {:>8} {:>10} {:>6}", "refused", "missed", "unfinished", "late %");
    return header + "  note\n";
}

std::string tableRow(const Step& s, std::string_view note) {
    std::string row =
        fmt::format("{:7} {:11} {:9} {:11.1f} {:7} {:8} {:8.3f} {:8.3f} {:7} {:8} {:9.0f} {:8.2f} {:8.2f}", s.asked(),
                    s.report.count, s.report.errCount, s.rate(), s.report.min, s.mean, millisOf(s.p50), millisOf(s.p99),
                    s.report.max, s.report.timeoutCount, s.inFlight, s.userSeconds, s.systemSeconds);
    if (s.open())
        row += fmt::format(" {:8} {:8} {:10} {:6.1f}", s.refused, s.missed, s.unfinished, 100 * s.lateShare());
    if (!note.empty()) {
        row += "  ";
        row += note;
    }
    return row + "\n";
}

std::string stepNote(const Step& step) {
    std::string note;
    auto add = [&note](const char* mark) { note += note.empty() ? mark : std::string(", ") + mark; };
    if (step.toolBound())
        add("tool-bound");
    else if (step.recordBound)
        add("client-bound");
    if (step.outlived()) add("outlived");
    if (step.open() && !step.held() && !step.clientBound() && !step.outlived()) add("not held");
    return note;
}

namespace {

std::string at(const Step& s) {
    return s.open() ? fmt::format("{} lookups/s asked", s.asked()) : fmt::format("{} slots", s.asked());
}

// Where the knee is, or why there is none.
std::string kneeLine(const std::vector<Step>& steps, const Knee& knee) {
    if (knee.clientFrom) {
        const auto top = std::max_element(steps.begin(), steps.end(),
                                          [](const Step& a, const Step& b) { return a.rate() < b.rate(); });
        return fmt::format(
            "knee: none: the client was the limit from {} ({:.0f} lookups/s at {}, beyond every step that held): "
            "the resolver's limit is past what this client reached; load it from more client machines or CPUs\n",
            at(steps[*knee.clientFrom]), top->rate(), at(*top));
    }
    if (!knee.knee) {
        if (!steps.empty() && steps.front().open())
            return "knee: none: no step held (at least 99 % of its due lookups finished, none refused, missed or "
                   "unfinished, errors at most 1 %, its rules met, the client not the limit)\n";
        return "knee: none (no step held: each failed over 1 % of its lookups, outlived its length or finished "
               "none)\n";
    }
    const Step& k = steps[*knee.knee];
    if (k.open()) return fmt::format("knee: {}, {:.0f} lookups/s: the highest step that held\n", at(k), k.rate());
    const Step& best = steps[*bestStep(steps)];
    return fmt::format("knee: {}, {:.0f} lookups/s, within 10 % of the best rate ({:.0f} lookups/s at {})\n", at(k),
                       k.rate(), best.rate(), at(best));
}

}  // namespace

std::string kneeSummary(const std::vector<Step>& steps) {
    const Knee knee = findKnee(steps);
    std::string text = kneeLine(steps, knee);
    if (knee.climb) {
        text += fmt::format("latency climbs: from {} ({})\n", at(steps[*knee.climb]), climbText(steps, *knee.climb));
    } else {
        text += "latency climbs: nowhere in this sweep\n";
    }
    const auto bound = std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.clientBound(); });
    if (bound > 0)
        text += fmt::format(
            "client-bound: {} step(s) where the client set the numbers (resolvload used 90 % or more of its threads' "
            "CPU time, or its record said so); their rate is the client's limit and their latency includes its own "
            "queueing, so none is taken for the knee unless all were\n",
            bound);
    const auto outlived = std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.outlived(); });
    if (outlived > 0)
        text += fmt::format(
            "outlived: {} step(s) whose slots waited on lookups that had not finished when the step ended (a step "
            "shorter than the resolver's timeout, queries dropped): their rate and latency leave those lookups out\n",
            outlived);
    return text;
}

std::string tableText(const std::vector<Step>& steps, bool final) {
    // Before the sweep is over the knee stays empty and no row is marked, because a faster step
    // may still come and move it.
    Knee knee = final ? findKnee(steps) : Knee{};
    std::string text = tableHeader(!steps.empty() && steps.front().open());
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string note = stepNote(steps[i]);
        auto add = [&note](const char* mark) { note += note.empty() ? mark : std::string(", ") + mark; };
        // An empty optional equals no index, so a sweep without a knee or a climb needs no
        // separate test. Marks join the step's own note, as in "tool-bound, latency climbs".
        if (knee.knee == i) add("knee");
        if (knee.climb == i) add("latency climbs");
        text += tableRow(steps[i], note);
    }
    if (final) text += kneeSummary(steps);
    return text;
}

std::string gnuplotScript(const std::vector<Step>& steps, std::string_view title) {
    Knee knee = findKnee(steps);
    const bool open = !steps.empty() && steps.front().open();
    std::string script =
        "set datafile separator ','\n"
        "set terminal png size 1000,600\n"
        "set output 'sweep.png'\n"
        "set title \"" +
        gnuplotText(title) +
        "\"\n"
        "set logscale x\n"
        "set xlabel '" +
        std::string(open ? "lookups/s asked (started at fixed times)" : "slots (requests in flight at most)") +
        "'\n"
        "set ylabel 'lookups/s'\n" +
        rateAndLatencyAxes();
    auto mark = [&](size_t i, const char* color, const char* what, double height) {
        const int64_t asked = steps[i].asked();
        script += fmt::format("set arrow from {0}, graph 0 to {0}, graph 1 nohead dashtype 2 linecolor rgb '{1}'\n",
                              asked, color);
        // Names of marks in the right half go to the left of their line,
        // so they stay inside the picture.
        const char* side = i * 2 >= steps.size() ? "right offset -1,0" : "offset 1,0";
        script += fmt::format("set label '{0}: {1}{5}' at {1}, graph {2:.2f} {3} textcolor rgb '{4}'\n", what, asked,
                              height, side, color, open ? "/s" : " slots");
    };
    if (knee.knee) mark(*knee.knee, "#c00000", "knee", 0.95);
    if (knee.climb) mark(*knee.climb, "#0050c0", "latency climbs", 0.88);
    const int slots = open ? columnOf(csvColumns, "asked_rate") : columnOf(csvColumns, "slots");
    constexpr int rate = columnOf(csvColumns, "rate_per_second");
    constexpr int mean = columnOf(csvColumns, "mean_ms");
    constexpr int p99 = columnOf(csvColumns, "p99_ms");
    constexpr int bound = columnOf(csvColumns, "client_bound");
    script += fmt::format(
        "plot 'sweep.csv' every ::1 using {0}:{1} with linespoints linewidth 2 title 'lookups/s' axes x1y1, \\\n"
        "     '' every ::1 using {0}:{2} with linespoints linewidth 2 title 'mean latency (ms)' axes x1y2, \\\n"
        "     '' every ::1 using {0}:{3} with linespoints dashtype 2 title 'p99 latency (ms)' axes x1y2",
        slots, rate, mean, p99);
    // Client-bound steps ringed on both curves: there the client, not the
    // resolver, set the numbers.
    if (std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.clientBound(); }))
        script += fmt::format(
            ", \\\n"
            "     '' every ::1 using {0}:(${3} > 0 ? ${1} : 1/0) with points pointtype 6 pointsize 3 linecolor rgb "
            "'#c00000' title 'client-bound (the client set the numbers)' axes x1y1, \\\n"
            "     '' every ::1 using {0}:(${3} > 0 ? ${2} : 1/0) with points pointtype 6 pointsize 3 linecolor rgb "
            "'#c00000' notitle axes x1y2",
            slots, rate, mean, bound);
    return script + "\n";
}

}  // namespace companions

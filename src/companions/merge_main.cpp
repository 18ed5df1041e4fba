// resolvload-merge: one report from the reports or run records of many
// runs, such as the same job run on several machines at once.
//
//   resolvload-merge [--values] [--strict] [--by KEY] [--expect N] [--check RULE] [--record OUT]
//                    [--openmetrics OUT] [--prometheus OUT] [--plot OUT.png] [--html OUT.html] [FILE...]
//   (standard input when no file is named, or for -)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "companions/check.hpp"
#include "companions/findings.hpp"
#include "companions/gnuplot.hpp"
#include "companions/merge_input.hpp"
#include "companions/report_page.hpp"
#include "companions/series_plot.hpp"
#include "flags.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "record/record.hpp"
#include "report.hpp"
#include "settings.hpp"

namespace {

constexpr std::string_view usage =
    "Usage: resolvload-merge [--values] [--strict] [--by KEY] [--expect N] [--check RULE] [--rules] [--record OUT]\n"
    "                        [--openmetrics OUT] [--prometheus OUT] [--plot OUT.png] [--html OUT.html]\n"
    "                        [FILE...]\n"
    "Reads resolvload reports or run records (standard input when no FILE is\n"
    "given, or for -; a log holding both counts its records) and prints one\n"
    "report for all of them; for records, with the merged latency percentiles\n"
    "on a third line and a line for each finding (what the numbers point to).\n"
    "  --values           print its numbers instead, on one line, for scripts:\n"
    "                     requests errors min max avg timeout\n"
    "  --strict           fail where the runs mix names, thresholds or transports,\n"
    "                     did not load together or started late, or a run is given\n"
    "                     twice (else warnings)\n"
    "  --by KEY           a line for each value of the label KEY (RESOLVLOAD_LABELS)\n"
    "                     after the report: its requests, errors, p50, p99, max\n"
    "                     (records only)\n"
    "  --expect N         fail when fewer than N reports were read\n"
    "  --check RULE       fail unless RULE holds, such as\n"
    "                     'count>0,errors<=0.1%,p99<=50ms,client-bound=no'\n"
    "  --rules            fail unless the rules the runs were judged by (a\n"
    "                     scenario's check:, whole run and stages) hold over the\n"
    "                     merged runs, each said (records only)\n"
    "  --record OUT       write the merged run record to OUT (records only)\n"
    "  --openmetrics OUT  write its totals, percentiles and breakdowns to OUT\n"
    "                     in the OpenMetrics text format (records only)\n"
    "  --prometheus OUT   the same in Prometheus's classic text format, for\n"
    "                     node_exporter's textfile collector (records only)\n"
    "  --plot OUT.png     draw its series with gnuplot (records only)\n"
    "  --html OUT.html    write a page that shows the merged run: the rule's verdict,\n"
    "                     the findings, charts and breakdowns; self-contained, it\n"
    "                     opens offline in any browser (records only)\n";

// Always returns false, so that a bool function can say its error and end in one statement.
// Callers that return a status ignore the result, and main also sends its warnings through here.
bool fail(const std::string& message) {
    writeAll(2, "resolvload-merge: " + message + "\n");
    return false;
}

// Reads every report or record of one input into `inputs`; false (with
// the error written) if it has none or is damaged.
bool readInput(const std::string& name, companions::Inputs& inputs) {
    // Declared out here because `in` may point at it until the end of the function; for "-" it
    // stays unopened and `in` remains on std::cin.
    std::ifstream file;
    std::istream* in = &std::cin;
    const std::string shown = name == "-" ? "standard input" : name;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) return fail(shown + ": cannot read: " + std::strerror(errno));
        in = &file;
    }
    companions::InputReader reader(shown, inputs);
    char buffer[1 << 16];
    // The last read usually comes up short and sets the stream's fail bit, so gcount() decides
    // whether bytes are left to hand on. An input of 100000 bytes comes as 65536, then 34464 from
    // a failed read, and then 0 ends the loop.
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0)
        if (!reader.add(std::string_view(buffer, static_cast<size_t>(in->gcount())))) return fail(reader.error());
    // The loop ends alike on the input's end and on a read error; only the latter sets bad(). It
    // is asked before finish(), so that an input cut off by an error is not judged as if it were
    // whole.
    if (in->bad()) return fail(shown + ": cannot read: " + std::strerror(errno));
    return reader.finish() || fail(reader.error());
}

// "3 runs of www.example from 2026-12-01T10:00:00.000Z", the title of the
// picture and of the page.
std::string plotTitle(const RecordContent& merged) {
    return std::to_string(merged.runs) + (merged.runs == 1 ? " run" : " runs") +
           (merged.host.empty() ? "" : " of " + merged.host) + " from " + utcTime(merged.startMillis);
}

// --plot: the series drawn in a scratch directory, the picture then
// written whole to `out`.
bool drawSeries(const RecordContent& merged, const SecondRates& rates, const std::string& out) {
    if (!companions::haveGnuplot()) return fail("gnuplot is not installed: no " + out);
    std::string scratch = (std::filesystem::temp_directory_path() / "resolvload-merge-XXXXXX").string();
    if (!mkdtemp(scratch.data())) return fail(std::string("cannot make a scratch directory: ") + std::strerror(errno));
    const std::string title = plotTitle(merged);
    bool drawn = OutputFile(scratch + "/series.dat", "series").write(seriesColumns(merged, rates)) == std::nullopt &&
                 OutputFile(scratch + "/series.gp", "script")
                         .write(companions::seriesPlotScript(title, stageMarks(merged, seriesPoints(merged, rates)))) ==
                     std::nullopt &&
                 companions::runGnuplot(scratch, "series.gp");
    std::string picture;
    if (drawn) {
        std::ifstream in(scratch + "/series.png", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        picture = bytes.str();
        drawn = !picture.empty();
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    if (!drawn) return fail("gnuplot failed: no " + out);
    if (std::optional<std::string> failed = OutputFile(out, "picture").write(picture)) return fail(*failed);
    return true;
}

// The service-level rule over the merged run.
companions::CheckOutcome judge(const std::string& rule, const StatsSnapshot& total, const companions::Inputs& read,
                               bool allRecords) {
    companions::CheckFacts facts{total.count, total.errCount, nullptr, std::nullopt, std::nullopt};
    if (allRecords) {
        facts = companions::checkFactsOf(read.merged);
        facts.count = total.count;
        facts.errors = total.errCount;
    }
    return companions::evaluateCheck(rule, facts);
}

// The status the rule's outcome ends with: 0 when it holds, 1 naming the
// clause that failed, 2 for a rule that cannot be read; each said.
int verdictStatus(const std::string& rule, const companions::CheckOutcome& outcome) {
    switch (outcome.kind) {
        case companions::CheckOutcome::Kind::held: fail("check held: " + rule); return 0;
        case companions::CheckOutcome::Kind::failed:
            fail("check failed: " + outcome.clause + " (" + outcome.why + ")");
            return 1;
        case companions::CheckOutcome::Kind::invalid:
            fail("--check: \"" + outcome.clause + "\": " + outcome.why);
            return 2;
    }
    return 2;
}

// What the command line asks of this merge.
struct Options {
    bool values = false;
    bool strict = false;
    std::optional<std::string> by;
    int64_t expected = 0;
    std::optional<std::string> rule;
    bool rules = false;
    std::optional<OutputFile> recordOut, metricsOut, classicOut;
    std::optional<std::string> plotOut;
    std::optional<OutputFile> pageOut;
    std::vector<std::string> inputs;
};

enum Flag : size_t {
    valuesFlag,
    strictFlag,
    byFlag,
    expectFlag,
    checkFlag,
    rulesFlag,
    recordFlag,
    metricsFlag,
    classicFlag,
    plotFlag,
    pageFlag
};
constexpr std::array<flags::Flag, 11> flagTable{{{"values", false},
                                                 {"strict", false},
                                                 {"by"},
                                                 {"expect"},
                                                 {"check"},
                                                 {"rules", false},
                                                 {"record"},
                                                 {"openmetrics"},
                                                 {"prometheus"},
                                                 {"plot"},
                                                 {"html"}}};

// `flag` given `value`, into `options`; what is wrong with it, or nothing.
std::optional<std::string> applyFlag(Options& options, size_t flag, std::string_view value) {
    if (flag == valuesFlag) {
        options.values = true;
    } else if (flag == strictFlag) {
        options.strict = true;
    } else if (flag == byFlag) {
        if (value.empty()) return std::string("--by needs a label's name");
        options.by = std::string(value);
    } else if (flag == expectFlag) {
        const IntegerResult number = parseInteger(value);
        if (!number.value || *number.value < 1) return "--expect wants a count of at least 1";
        options.expected = *number.value;
    } else if (flag == checkFlag) {
        options.rule = std::string(value);
    } else if (flag == rulesFlag) {
        options.rules = true;
    } else if (value.empty()) {
        return "--" + std::string(flagTable[flag].name) + " needs a path";
    } else if (flag == recordFlag) {
        options.recordOut.emplace(std::string(value), "merged record");
    } else if (flag == metricsFlag) {
        options.metricsOut.emplace(std::string(value), "metrics");
    } else if (flag == classicFlag) {
        options.classicOut.emplace(std::string(value), "metrics");
    } else if (flag == pageFlag) {
        options.pageOut.emplace(std::string(value), "page");
    } else {
        options.plotOut = std::string(value);
    }
    return std::nullopt;
}

void sayProblem(const flags::Problem& problem) {
    if (problem.kind == flags::Problem::Kind::takesNoValue)
        fail("--" + std::string(problem.name) + " takes no value");
    else if (problem.kind == flags::Problem::Kind::needsValue)
        fail("--" + std::string(problem.name) + " needs a value");
    else if (problem.kind == flags::Problem::Kind::invalid)
        fail(problem.message);
    else
        fail("unknown option " + std::string(problem.argument));
}

// The options from the command line; or the status to end with at once
// (help, or an option error, said on standard error).
std::variant<Options, int> parseOptions(int argc, char** argv) {
    Options options;
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    const flags::Scan scan =
        flags::scan(arguments, flagTable, flags::Operands::mixed,
                    [&](size_t flag, std::string_view value) { return applyFlag(options, flag, value); });
    if (scan.help) {
        writeAll(1, usage);
        return 0;
    }
    if (scan.problem) {
        sayProblem(*scan.problem);
        writeAll(2, usage);
        return 2;
    }
    options.inputs.assign(scan.operands.begin(), scan.operands.end());
    if (options.inputs.empty()) options.inputs.push_back("-");
    return options;
}

// The merged record (with its findings), its metrics, its picture and its
// page, where asked for; false, said, when one cannot be written.
bool writeOutputs(const Options& options, const companions::Inputs& read,
                  const std::vector<companions::Finding>& findings, const std::optional<companions::Verdict>& verdict) {
    if (options.recordOut) {
        // A merged record is written only if it reads back as one.
        std::string text = mergedRecordText(read.merged);
        std::string error;
        if (!readRecord(text, error)) return fail("the merged record would not read back (" + error + "): not written");
        text.insert(text.rfind('}'), ",\"findings\":" + companions::findingsJson(findings));
        if (std::optional<std::string> failed = options.recordOut->write(text)) return fail(*failed);
    }
    if (options.metricsOut)
        if (std::optional<std::string> failed = options.metricsOut->write(openMetricsText(read.merged)))
            return fail(*failed);
    if (options.classicOut)
        if (std::optional<std::string> failed = options.classicOut->write(prometheusText(read.merged)))
            return fail(*failed);
    if (options.pageOut) {
        const std::string page = companions::reportPage(
            companions::pageData(read.merged, read.rates, findings, verdict), plotTitle(read.merged));
        if (std::optional<std::string> failed = options.pageOut->write(page)) return fail(*failed);
    }
    return !options.plotOut || drawSeries(read.merged, read.rates, *options.plotOut);
}

// The rule and where the results go, checked before anything is read, as
// the inputs may be many: 0, or the status to end with, said.
int checkAsked(const Options& options) {
    if (options.rule)
        if (const companions::CheckOutcome outcome = companions::readCheck(*options.rule);
            outcome.kind == companions::CheckOutcome::Kind::invalid) {
            fail("--check: \"" + outcome.clause + "\": " + outcome.why);
            return 2;
        }
    if (options.pageOut && !companions::havePageCharts()) {
        fail(
            "--html: this build has no chart library for the page (scripts/install-deps installs it; then build "
            "again)");
        return 2;
    }
    std::optional<OutputFile> plot;
    if (options.plotOut) plot.emplace(*options.plotOut, "picture");
    const std::optional<OutputFile>* outputs[] = {&options.recordOut, &options.metricsOut, &options.classicOut, &plot,
                                                  &options.pageOut};
    for (const std::optional<OutputFile>* out : outputs)
        if (*out)
            if (std::optional<std::string> cannot = (*out)->check()) {
                fail(*cannot);
                return 2;
            }
    return 0;
}

// Every input read and merged into `read`, and their one total into
// `total`: 0, or the status to end with, said.
int readAll(const Options& options, companions::Inputs& read, StatsSnapshot& total) {
    for (const std::string& input : options.inputs)
        if (!readInput(input, read)) return 1;
    // A run given twice is merged once; with --strict it is an error.
    for (const std::string& line : read.repeated) fail(options.strict ? line : "warning: " + line);
    if (options.strict && !read.repeated.empty()) return 1;
    if (static_cast<int64_t>(read.reports.size()) < options.expected) {
        // A log's reports and records are counted as its records.
        const char* what = read.records == read.reports.size() ? " records" : " reports";
        fail(std::to_string(options.expected) + what + " expected, " + std::to_string(read.reports.size()) + " read");
        return 1;
    }
    const std::optional<StatsSnapshot> sum = combine(read.reports);
    if (!sum) {
        fail("the totals do not fit 64-bit counts");
        return 1;
    }
    total = *sum;
    // What the runs mix is said before their one total; with --strict it
    // is an error, and there is no total.
    const std::vector<std::string> mixed = companions::mixWarnings(read.runs);
    for (const std::string& line : mixed) fail(options.strict ? line : "warning: " + line);
    if (options.strict && !mixed.empty()) return 1;
    const bool allRecords = read.records == read.reports.size();
    if ((options.recordOut || options.metricsOut || options.classicOut || options.plotOut || options.pageOut ||
         options.by || options.rules) &&
        !allRecords) {
        fail("--record, --openmetrics, --prometheus, --plot, --html, --by and --rules need run records: " +
             read.firstReport + " is a report");
        return 1;
    }
    return 0;
}

// The merged report on standard output, its percentiles, its lookups by
// label and its findings, and what was read on standard error.
int showMerged(const Options& options, const companions::Inputs& read, const StatsSnapshot& total,
               const std::vector<companions::Finding>& findings) {
    const bool allRecords = read.records == read.reports.size();
    // Records merge their histograms bucket by bucket: the percentiles are
    // those of one run that saw every request, to the bucket's error.
    writeAll(1, reportCounts(total) + reportTimes(total) + (allRecords ? percentileLine(read.merged.detail.all) : ""));
    if (options.by) {
        const std::string lines = labelLines(read.merged, *options.by);
        if (lines.empty()) {
            fail("no record has the label " + *options.by);
            return 1;
        }
        writeAll(1, lines);
    }
    writeAll(1, companions::findingLines(findings));
    const size_t count = read.reports.size();
    if (allRecords)
        writeAll(2, "resolvload-merge: " + std::to_string(count) + (count == 1 ? " record" : " records") + " read\n");
    else
        writeAll(2, "resolvload-merge: " + std::to_string(count) + (count == 1 ? " report" : " reports") +
                        " read; the mean is within 1 ms, as each report's mean is already rounded down\n");
    return 0;
}

// The rules the runs were judged by, judged again over the merged runs:
// 0 when all hold, 1 when one fails or no run had any; each said.
int rulesStatus(const RecordContent& merged) {
    if (merged.rules.empty()) {
        fail("--rules: no record holds a rule (a scenario's check:)");
        return 1;
    }
    const std::vector<RuleVerdict> verdicts = companions::judgeRules(merged.rules, merged);
    std::string text = companions::verdictText(verdicts);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        fail(text.substr(at, end - at));
        at = end + 1;
    }
    const bool failed =
        std::any_of(verdicts.begin(), verdicts.end(), [](const RuleVerdict& v) { return v.failedRuns > 0; });
    return failed ? 1 : 0;
}

int runMerge(int argc, char** argv) {
    std::variant<Options, int> parsed = parseOptions(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Options& options = std::get<Options>(parsed);
    if (const int refused = checkAsked(options)) return refused;
    companions::Inputs read;
    StatsSnapshot total;
    if (const int failed = readAll(options, read, total)) return failed;
    const bool allRecords = read.records == read.reports.size();
    std::optional<companions::Verdict> verdict;
    if (options.rule) verdict = companions::Verdict{*options.rule, judge(*options.rule, total, read, allRecords)};
    const std::vector<companions::Finding> findings =
        allRecords ? companions::findFindings(read.merged) : std::vector<companions::Finding>{};
    if (!writeOutputs(options, read, findings, verdict)) return 1;
    if (options.values) {
        writeAll(1, reportValues(total));
    } else if (const int failed = showMerged(options, read, total, findings)) {
        return failed;
    }
    const int checked = verdict ? verdictStatus(verdict->rule, verdict->outcome) : 0;
    const int judged = options.rules ? rulesStatus(read.merged) : 0;
    return std::max(checked, judged);
}

}  // namespace

// Memory that runs out while merging is one line and a status, as any
// other reason the merge cannot be had.
int main(int argc, char** argv) {
    try {
        return runMerge(argc, argv);
    } catch (const std::bad_alloc&) {
        fail("memory ran out");
        return 1;
    } catch (const std::exception& e) {
        fail(e.what());
        return 1;
    }
}

// resolvload-merge: one report from the reports or run records of many
// runs, such as the same job run on several machines at once.
//
//   resolvload-merge [--values] [--expect N] [--check RULE] [--record OUT]
//                    [--openmetrics OUT] [--plot OUT.png] [FILE...]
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
#include <vector>

#include "companions/check.hpp"
#include "companions/gnuplot.hpp"
#include "companions/series_plot.hpp"
#include "flags.hpp"
#include "output.hpp"
#include "record.hpp"
#include "report.hpp"
#include "settings.hpp"

namespace {

constexpr std::string_view usage =
    "Usage: resolvload-merge [--values] [--expect N] [--check RULE] [--record OUT]\n"
    "                        [--openmetrics OUT] [--plot OUT.png] [FILE...]\n"
    "Reads resolvload reports or run records (standard input when no FILE is\n"
    "given, or for -; a log holding both counts its records) and prints one\n"
    "report for all of them; for records, with the merged latency percentiles\n"
    "on a third line.\n"
    "  --values           print its numbers instead, on one line, for scripts:\n"
    "                     requests errors min max avg timeout\n"
    "  --expect N         fail when fewer than N reports were read\n"
    "  --check RULE       fail unless RULE holds, such as\n"
    "                     'count>0,errors<=0.1%,p99<=50ms,client-bound=no'\n"
    "  --record OUT       write the merged run record to OUT (records only)\n"
    "  --openmetrics OUT  write its totals, percentiles and breakdowns to OUT\n"
    "                     in the OpenMetrics text format (records only)\n"
    "  --plot OUT.png     draw its series with gnuplot (records only)\n";

bool fail(const std::string& message) {
    writeAll(2, "resolvload-merge: " + message + "\n");
    return false;
}

// What was read of every input.
struct Inputs {
    std::vector<ReadReport> reports;  // one for each run, from a report or a record
    RecordContent merged;             // of the records among them
    size_t records = 0;
    std::string firstReport;  // the first input that was a report, not a record
};

// The largest record taken: far above any run's (a histogram is at most
// 2,048 buckets, a second's a few dozen: a day's run is some 30 MB).
constexpr size_t maxRecordBytes = size_t{256} << 20;

// One input, read as it comes: a whole JSON document (a record written
// by hand or by a JSON tool), or lines, where a line that begins as a
// record does is a record and anything else is a report's text. A log
// holding a run's report and its record counts the record only.
class InputReader {
public:
    InputReader(std::string shown, Inputs& inputs) : shown_(std::move(shown)), inputs_(inputs) {}

    bool add(std::string_view piece) {
        while (!piece.empty()) {
            if (mode_ == Mode::lineStart) {
                if (!decideLine(piece)) return true;     // more of the line's start needed
                if (mode_ == Mode::lineStart) continue;  // a line shorter than a record's start, whole
            }
            const size_t end = piece.find('\n');
            const std::string_view line = piece.substr(0, end == std::string_view::npos ? piece.size() : end + 1);
            piece.remove_prefix(line.size());
            if (mode_ == Mode::text) {
                reader_.addText(line);
            } else {
                if (record_.size() + line.size() > maxRecordBytes) return fail(shown_ + ": larger than any record");
                record_.append(line);
            }
            if (end != std::string_view::npos && mode_ != Mode::document) {
                if (mode_ == Mode::recordLine && !takeRecord()) return false;
                mode_ = Mode::lineStart;
            }
        }
        return true;
    }

    bool finish() {
        if (mode_ == Mode::lineStart && !head_.empty()) {
            std::string_view nothingMore;
            decideLine(nothingMore, true);
        }
        if ((mode_ == Mode::recordLine || mode_ == Mode::document) && !takeRecord()) return false;
        reader_.finish();
        if (reader_.damage()) return fail(shown_ + ": damaged report, " + *reader_.damage());
        const size_t reports = reader_.reports().size();
        if (records_ > 0) {
            if (reports > records_)
                return fail(shown_ + ": holds " + std::to_string(reports) + " reports but " + std::to_string(records_) +
                            " run records");
            return true;
        }
        if (reports == 0) return fail(shown_ + ": no report in it");
        inputs_.reports.insert(inputs_.reports.end(), reader_.reports().begin(), reader_.reports().end());
        if (inputs_.firstReport.empty()) inputs_.firstReport = shown_;
        return true;
    }

private:
    enum class Mode { lineStart, text, recordLine, document };

    // Gathers a line's first bytes until they say what it is; false while
    // more are needed (and may still come: not `atEnd` of the input).
    bool decideLine(std::string_view& piece, bool atEnd = false) {
        while (!piece.empty() && head_.size() < recordLineStart.size() && !head_.ends_with('\n')) {
            head_ += piece.front();
            piece.remove_prefix(1);
            if (!recordLineStart.starts_with(head_)) break;
        }
        if (!atEnd && head_.size() < recordLineStart.size() && recordLineStart.starts_with(head_) &&
            !head_.ends_with('\n'))
            return false;
        const bool first = !started_;
        started_ = true;
        const size_t firstSign = head_.find_first_not_of(" \t\r\n");
        if (head_.starts_with(recordLineStart)) {
            mode_ = Mode::recordLine;
        } else if (first && firstSign != std::string::npos && head_[firstSign] == '{') {
            mode_ = Mode::document;
        } else {
            mode_ = Mode::text;
        }
        const std::string head = std::exchange(head_, {});
        if (mode_ == Mode::text) {
            reader_.addText(head);
            if (head.ends_with('\n')) mode_ = Mode::lineStart;
        } else {
            record_ = head;
        }
        return true;
    }

    bool takeRecord() {
        std::string error;
        std::optional<RecordContent> read = readRecord(record_, error);
        record_.clear();
        if (!read) return fail(shown_ + ": damaged record, " + error);
        inputs_.reports.push_back({read->totals, meanLatency(read->totals)});
        if (!inputs_.merged.merge(*read)) return fail("the totals do not fit 64-bit counts");
        ++inputs_.records;
        ++records_;
        return true;
    }

    std::string shown_;
    Inputs& inputs_;
    Mode mode_ = Mode::lineStart;
    bool started_ = false;
    std::string head_;
    std::string record_;
    ReportReader reader_;
    size_t records_ = 0;
};

// Reads every report or record of one input into `inputs`; false (with
// the error written) if it has none or is damaged.
bool readInput(const std::string& name, Inputs& inputs) {
    std::ifstream file;
    std::istream* in = &std::cin;
    const std::string shown = name == "-" ? "standard input" : name;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) return fail(shown + ": cannot read: " + std::strerror(errno));
        in = &file;
    }
    InputReader reader(shown, inputs);
    char buffer[1 << 16];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0)
        if (!reader.add(std::string_view(buffer, static_cast<size_t>(in->gcount())))) return false;
    if (in->bad()) return fail(shown + ": cannot read: " + std::strerror(errno));
    return reader.finish();
}

// --plot: the series drawn in a scratch directory, the picture then
// written whole to `out`.
bool drawSeries(const RecordContent& merged, const std::string& out) {
    if (!companions::haveGnuplot()) return fail("gnuplot is not installed: no " + out);
    std::string scratch = (std::filesystem::temp_directory_path() / "resolvload-merge-XXXXXX").string();
    if (!mkdtemp(scratch.data())) return fail(std::string("cannot make a scratch directory: ") + std::strerror(errno));
    const std::string title = std::to_string(merged.runs) + (merged.runs == 1 ? " run" : " runs") +
                              (merged.host.empty() ? "" : " of " + merged.host) + " from " +
                              utcTime(merged.startMillis);
    bool drawn =
        RecordFile(scratch + "/series.dat", "series").write(seriesColumns(merged)) == std::nullopt &&
        RecordFile(scratch + "/series.gp", "script").write(companions::seriesPlotScript(title)) == std::nullopt &&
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
    if (std::optional<std::string> failed = RecordFile(out, "picture").write(picture)) return fail(*failed);
    return true;
}

// The service-level rule over the merged run: 0 when it holds, 1 naming
// the clause that failed, 2 for a rule that cannot be read.
int check(const std::string& rule, const StatsSnapshot& total, const Inputs& read, bool allRecords) {
    companions::CheckFacts facts{total.count, total.errCount, allRecords ? &read.merged.detail.all : nullptr,
                                 allRecords ? std::optional<bool>(read.merged.clientBound()) : std::nullopt};
    const companions::CheckOutcome outcome = companions::evaluateCheck(rule, facts);
    switch (outcome.kind) {
        case companions::CheckOutcome::Kind::held: return 0;
        case companions::CheckOutcome::Kind::failed:
            fail("check failed: " + outcome.clause + " (found " + outcome.why + ")");
            return 1;
        case companions::CheckOutcome::Kind::invalid:
            fail("--check: \"" + outcome.clause + "\": " + outcome.why);
            return 2;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    enum Flag : size_t { valuesFlag, expectFlag, checkFlag, recordFlag, metricsFlag, plotFlag };
    static constexpr std::array<flags::Flag, 6> table{
        {{"values", false}, {"expect"}, {"check"}, {"record"}, {"openmetrics"}, {"plot"}}};
    bool values = false;
    int64_t expected = 0;
    std::optional<std::string> rule;
    std::optional<RecordFile> recordOut, metricsOut;
    std::optional<std::string> plotOut;
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    auto apply = [&](size_t flag, std::string_view value) -> std::optional<std::string> {
        if (flag == valuesFlag) {
            values = true;
        } else if (flag == expectFlag) {
            const IntegerResult number = parseInteger(value);
            if (!number.value || *number.value < 1) return "--expect wants a count of at least 1";
            expected = *number.value;
        } else if (flag == checkFlag) {
            rule = std::string(value);
        } else if (value.empty()) {
            return "--" + std::string(table[flag].name) + " needs a path";
        } else if (flag == recordFlag) {
            recordOut.emplace(std::string(value), "merged record");
        } else if (flag == metricsFlag) {
            metricsOut.emplace(std::string(value), "metrics");
        } else {
            plotOut = std::string(value);
        }
        return std::nullopt;
    };
    const flags::Scan scan = flags::scan(arguments, table, flags::Operands::mixed, apply);
    if (scan.help) {
        writeAll(1, usage);
        return 0;
    }
    if (scan.problem) {
        const flags::Problem& problem = *scan.problem;
        if (problem.kind == flags::Problem::Kind::takesNoValue)
            fail("--" + std::string(problem.name) + " takes no value");
        else if (problem.kind == flags::Problem::Kind::needsValue)
            fail("--" + std::string(problem.name) + " needs a value");
        else if (problem.kind == flags::Problem::Kind::invalid)
            fail(problem.message);
        else
            fail("unknown option " + std::string(problem.argument));
        writeAll(2, usage);
        return 2;
    }
    std::vector<std::string> inputs(scan.operands.begin(), scan.operands.end());
    if (inputs.empty()) inputs.push_back("-");
    // Where the results go is checked before anything is read, as the
    // inputs may be many.
    for (const std::optional<RecordFile>& out : {recordOut, metricsOut})
        if (out)
            if (std::optional<std::string> cannot = out->check()) {
                fail(*cannot);
                return 2;
            }

    Inputs read;
    for (const std::string& input : inputs)
        if (!readInput(input, read)) return 1;
    const std::vector<ReadReport>& reports = read.reports;
    if (static_cast<int64_t>(reports.size()) < expected) {
        fail(std::to_string(expected) + " reports expected, " + std::to_string(reports.size()) + " read");
        return 1;
    }
    std::optional<StatsSnapshot> total = combine(reports);
    if (!total) {
        fail("the totals do not fit 64-bit counts");
        return 1;
    }
    const bool allRecords = read.records == reports.size();
    if ((recordOut || metricsOut || plotOut) && !allRecords) {
        fail("--record, --openmetrics and --plot need run records: " + read.firstReport + " is a report");
        return 1;
    }
    if (recordOut)
        if (std::optional<std::string> failed = recordOut->write(mergedRecordText(read.merged))) {
            fail(*failed);
            return 1;
        }
    if (metricsOut)
        if (std::optional<std::string> failed = metricsOut->write(openMetricsText(read.merged))) {
            fail(*failed);
            return 1;
        }
    if (plotOut && !drawSeries(read.merged, *plotOut)) return 1;
    if (values) {
        writeAll(1, reportValues(*total));
        return rule ? check(*rule, *total, read, allRecords) : 0;
    }
    // Records merge their histograms bucket by bucket: the percentiles are
    // those of one run that saw every request, to the bucket's error.
    writeAll(1,
             reportCounts(*total) + reportTimes(*total) + (allRecords ? percentileLine(read.merged.detail.all) : ""));
    writeAll(2, "resolvload-merge: " + std::to_string(reports.size()) + (reports.size() == 1 ? " report" : " reports") +
                    " read; the mean is within 1 ms, as each report's mean is already rounded down\n");
    return rule ? check(*rule, *total, read, allRecords) : 0;
}

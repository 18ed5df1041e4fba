// resolvload-merge: one report from the reports of many runs, such as the
// same job run on several machines at once.
//
//   resolvload-merge [--values] [--expect N] [--check RULE] [FILE...]     (standard input when no file is named, or for
//   -)
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "companions/check.hpp"
#include "flags.hpp"
#include "record.hpp"
#include "settings.hpp"
#include "output.hpp"

namespace {

constexpr std::string_view usage =
    "Usage: resolvload-merge [--values] [--expect N] [--check RULE] [FILE...]\n"
    "Reads resolvload reports or run records (standard input when no FILE is\n"
    "given, or for -) and prints one report for all of them; for records, with\n"
    "the merged latency percentiles on a third line.\n"
    "  --values      print its numbers instead, on one line, for scripts:\n"
    "                requests errors min max avg timeout\n"
    "  --expect N    fail when fewer than N reports were read\n"
    "  --check RULE  fail unless RULE holds, such as\n"
    "                'count>0,errors<=0.1%,p99<=50ms,client-bound=no'\n";

bool fail(const std::string& message) {
    writeAll(2, "resolvload-merge: " + message + "\n");
    return false;
}

// What was read of every input.
struct Inputs {
    std::vector<ReadReport> reports;
    RunDetail detail;  // of the records among them
    size_t records = 0;
    bool clientBound = false;  // in any of the records
};

// The largest record taken: far above any run's (a histogram is at most
// 2,048 buckets).
constexpr size_t maxRecordBytes = size_t{64} << 20;

// Reads every report of one input, or the one record it is, into
// `inputs`; false (with the error written) if it has none or is damaged.
bool readInput(const std::string& name, Inputs& inputs) {
    std::ifstream file;
    std::istream* in = &std::cin;
    const std::string shown = name == "-" ? "standard input" : name;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) return fail(shown + ": cannot read: " + std::strerror(errno));
        in = &file;
    }
    ReportReader reader;
    std::string record;  // the whole input, once it began as a record does
    bool isRecord = false, decided = false;
    char buffer[1 << 16];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
        const std::string_view piece(buffer, static_cast<size_t>(in->gcount()));
        if (!decided) {
            const size_t first = piece.find_first_not_of(" \t\r\n");
            if (first == std::string_view::npos) continue;
            decided = true;
            isRecord = piece[first] == '{';
        }
        if (!isRecord) {
            reader.addText(piece);
            continue;
        }
        if (record.size() + piece.size() > maxRecordBytes) return fail(shown + ": larger than any record");
        record.append(piece);
    }
    if (in->bad()) return fail(shown + ": cannot read: " + std::strerror(errno));
    if (isRecord) {
        std::string error;
        std::optional<RecordRead> read = readRecord(record, error);
        if (!read) return fail(shown + ": damaged record, " + error);
        inputs.reports.push_back({read->totals, meanLatency(read->totals)});
        inputs.detail.merge(read->detail);
        inputs.clientBound = inputs.clientBound || read->clientBound;
        ++inputs.records;
        return true;
    }
    reader.finish();
    if (reader.damage()) return fail(shown + ": damaged report, " + *reader.damage());
    if (reader.reports().empty()) return fail(shown + ": no report in it");
    inputs.reports.insert(inputs.reports.end(), reader.reports().begin(), reader.reports().end());
    return true;
}

// The service-level rule over the merged run: 0 when it holds, 1 naming
// the clause that failed, 2 for a rule that cannot be read.
int check(const std::string& rule, const StatsSnapshot& total, const Inputs& read, bool allRecords) {
    companions::CheckFacts facts{total.count, total.errCount, allRecords ? &read.detail.all : nullptr,
                                 allRecords ? std::optional<bool>(read.clientBound) : std::nullopt};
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
    enum Flag : size_t { valuesFlag, expectFlag, checkFlag };
    static constexpr std::array<flags::Flag, 3> table{{{"values", false}, {"expect"}, {"check"}}};
    bool values = false;
    int64_t expected = 0;
    std::optional<std::string> rule;
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    auto apply = [&](size_t flag, std::string_view value) -> std::optional<std::string> {
        if (flag == valuesFlag) {
            values = true;
        } else if (flag == expectFlag) {
            const IntegerResult number = parseInteger(value);
            if (!number.value || *number.value < 1) return "--expect wants a count of at least 1";
            expected = *number.value;
        } else {
            rule = std::string(value);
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
    if (values) {
        writeAll(1, reportValues(*total));
        return rule ? check(*rule, *total, read, allRecords) : 0;
    }
    // Records merge their histograms bucket by bucket: the percentiles are
    // those of one run that saw every request, to the bucket's error.
    writeAll(1, reportCounts(*total) + reportTimes(*total) + (allRecords ? percentileLine(read.detail.all) : ""));
    writeAll(2, "resolvload-merge: " + std::to_string(reports.size()) + (reports.size() == 1 ? " report" : " reports") +
                    " read; the mean is within 1 ms, as each report's mean is already rounded down\n");
    return rule ? check(*rule, *total, read, allRecords) : 0;
}

// resolvload-merge: one report from the reports of many runs, such as the
// same job run on several machines at once.
//
//   resolvload-merge [--values] [FILE...]     (standard input when no file is named, or for -)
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
#include "flags.hpp"
#include "output.hpp"

namespace {

constexpr std::string_view usage =
    "Usage: resolvload-merge [--values] [FILE...]\n"
    "Reads resolvload reports (standard input when no FILE is given, or for -)\n"
    "and prints one report for all of them.\n"
    "  --values  print its numbers instead, on one line, for scripts:\n"
    "            requests errors min max avg timeout\n";

bool fail(const std::string& message) {
    writeAll(2, "resolvload-merge: " + message + "\n");
    return false;
}

// Reads every report of one input into `reports`; false (with the error
// written) if it has none or one is damaged.
bool readInput(const std::string& name, std::vector<ReadReport>& reports) {
    std::ifstream file;
    std::istream* in = &std::cin;
    const std::string shown = name == "-" ? "standard input" : name;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) return fail(shown + ": cannot read: " + std::strerror(errno));
        in = &file;
    }
    ReportReader reader;
    char buffer[1 << 16];
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0)
        reader.addText(std::string_view(buffer, static_cast<size_t>(in->gcount())));
    if (in->bad()) return fail(shown + ": cannot read: " + std::strerror(errno));
    reader.finish();
    if (reader.damage()) return fail(shown + ": damaged report, " + *reader.damage());
    if (reader.reports().empty()) return fail(shown + ": no report in it");
    reports.insert(reports.end(), reader.reports().begin(), reader.reports().end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::array<flags::Flag, 1> table{{{"values", false}}};
    bool values = false;
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    const flags::Scan scan = flags::scan(arguments, table, flags::Operands::mixed, [&](size_t, std::string_view) {
        values = true;
        return std::optional<std::string>();
    });
    if (scan.help) {
        writeAll(1, usage);
        return 0;
    }
    if (scan.problem) {
        const flags::Problem& problem = *scan.problem;
        if (problem.kind == flags::Problem::Kind::takesNoValue)
            fail("--" + std::string(problem.name) + " takes no value");
        else
            fail("unknown option " + std::string(problem.argument));
        writeAll(2, usage);
        return 2;
    }
    std::vector<std::string> inputs(scan.operands.begin(), scan.operands.end());
    if (inputs.empty()) inputs.push_back("-");

    std::vector<ReadReport> reports;
    for (const std::string& input : inputs)
        if (!readInput(input, reports)) return 1;
    std::optional<StatsSnapshot> total = combine(reports);
    if (!total) {
        fail("the totals do not fit 64-bit counts");
        return 1;
    }
    if (values) {
        writeAll(1, reportValues(*total));
        return 0;
    }
    writeAll(1, reportCounts(*total) + reportTimes(*total));
    writeAll(2, "resolvload-merge: " + std::to_string(reports.size()) + (reports.size() == 1 ? " report" : " reports") +
                    " read; the mean is within 1 ms, as each report's mean is already rounded down\n");
    return 0;
}

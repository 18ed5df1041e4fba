// resolvload-merge: one report from the reports of many runs, such as the
// same job run on several machines at once.
//
//   resolvload-merge [--values] [FILE...]     (standard input when no file is named, or for -)
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "report.hpp"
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
    std::vector<std::string> inputs;
    bool options = true;
    bool values = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (options && argument == "--") {
            options = false;
        } else if (options && (argument == "-h" || argument == "-help" || argument == "--help")) {
            writeAll(1, usage);
            return 0;
        } else if (options && argument == "--values") {
            values = true;
        } else if (options && argument.size() > 1 && argument[0] == '-') {
            fail("unknown option " + argument);
            writeAll(2, usage);
            return 2;
        } else {
            inputs.push_back(argument);
        }
    }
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

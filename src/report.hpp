#pragma once
// The report, in one place: its two writes as resolvload prints them, and
// reading them back from output, for the companions that combine or
// tabulate runs and for the tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats.hpp"

// The mean latency the report prints: whole milliseconds, rounded down; 0
// when no request returned.
int64_t meanLatency(const StatsSnapshot& s);

// Pure: the two report writes, byte for byte.
std::string reportCounts(const StatsSnapshot& s);
std::string reportTimes(const StatsSnapshot& s);

// Pure: the report's six numbers on one line, for scripts: requests,
// errors, min, max, mean and threshold count.
std::string reportValues(const StatsSnapshot& s);

// Writes the report to standard output as two whole writes.
void printReport(const StatsSnapshot& s);

// One report as printed. Its mean is already rounded down, so the
// snapshot's sum is mean × count: what merging needs to weight the mean.
struct ReadReport {
    StatsSnapshot stats;
    int64_t mean = 0;
    size_t firstLine = 0;  // the line its counts are on, from 1
};

// Reads reports out of a stream of output one line at a time: the two
// report writes, with error lines and anything else around and between
// them ignored. A line that starts like a report line but does not read as
// one, or a report left without its second write, is damage.
class ReportReader {
public:
    // Any piece of the stream, as it was read: lines may be cut anywhere
    // between pieces (a carriage return before a line break is allowed).
    void addText(std::string_view text);
    // Call at the end of the stream: a last line without its break is
    // read, and a report still waiting for its time line is damage.
    void finish();

    const std::vector<ReadReport>& reports() const { return reports_; }
    // The first damage seen, as "line N: what", if any.
    const std::optional<std::string>& damage() const { return damage_; }

private:
    static constexpr size_t longestKeptLine = 4096;
    void addLine(std::string_view line);
    void keepPartial(std::string_view text);
    void damaged(std::string what);

    enum class Expect { counts, errors, times } expect_ = Expect::counts;
    ReadReport current_;
    size_t lineNumber_ = 0;
    std::string partialLine_;  // the start of a line cut between pieces
    bool partialStarted_ = false;
    std::vector<ReadReport> reports_;
    std::optional<std::string> damage_;
};

// Pure: all the reports in a text, or the damage found.
ReportReader readReports(std::string_view text);

// Pure: one report for all of them: counts, errors and threshold counts
// summed, the least of the least and the greatest of the greatest (a
// report of no requests has no least), the mean weighted by count;
// nullopt if the totals do not fit 64 bits.
std::optional<StatsSnapshot> combine(const std::vector<ReadReport>& reports);

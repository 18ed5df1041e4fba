/*
 * Prints a snapshot as the report or as one line of numbers, and reads reports back from output
 * that arrives in pieces. addText() cuts the pieces into lines and holds back an unfinished one;
 * addLine() follows the order counts, errors, times in `expect_`, fills `current_` and stores it
 * once its time line has been read. finish() has to come after the last piece, or a last line
 * without a break goes unread. The reports can then go to combine(), which adds them into one
 * snapshot.
 */
#include "report.hpp"

#include <charconv>

#include "output.hpp"

namespace {

// Writing and reading share these labels, so a change here changes both sides together.
constexpr std::string_view countsLabel = "request count\xEF\xBC\x9A";
constexpr std::string_view errorsLabel = "error count\xEF\xBC\x9A";
constexpr std::string_view timesLabel = "request time\xEF\xBC\x9A";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads a number in the report's form, a plain decimal; on success
// advances `text` past it.
bool readNumber(std::string_view& text, int64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a minus sign, so negative numbers are refused here; a number beyond 64
    // bits comes back as an error.
    if (error != std::errc{} || value < 0) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

bool readLiteral(std::string_view& text, std::string_view literal) {
    if (!startsWith(text, literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// "LABEL" followed by one number and nothing else.
bool readCountLine(std::string_view line, std::string_view label, int64_t& value) {
    // `line` is this function's own view, so consuming it leaves the caller's untouched.
    return readLiteral(line, label) && readNumber(line, value) && line.empty();
}

// "request time：min(Nms) max(Nms) avg(Nms) timeout(Nn)"
bool readTimesLine(std::string_view line, ReadReport& report) {
    StatsSnapshot& s = report.stats;
    // The chain stops at the first mismatch, and fields read before it keep their new values. The
    // caller must not use the report when this returns false.
    return readLiteral(line, timesLabel) && readLiteral(line, "min(") && readNumber(line, s.min) &&
           readLiteral(line, "ms) max(") && readNumber(line, s.max) && readLiteral(line, "ms) avg(") &&
           readNumber(line, report.mean) && readLiteral(line, "ms) timeout(") && readNumber(line, s.timeoutCount) &&
           readLiteral(line, "n)") && line.empty();
}

}  // namespace

std::string reportCounts(const StatsSnapshot& s) {
    return std::string(countsLabel) + std::to_string(s.count) + "\n" + std::string(errorsLabel) +
           std::to_string(s.errCount) + "\n";
}

// No request returned: there is no mean, and 0 says so without dividing.
int64_t meanLatency(const StatsSnapshot& s) { return s.count == 0 ? 0 : s.sum / s.count; }

std::string reportTimes(const StatsSnapshot& s) {
    const int64_t mean = meanLatency(s);
    return std::string(timesLabel) + "min(" + std::to_string(s.min) + "ms) max(" + std::to_string(s.max) + "ms) avg(" +
           std::to_string(mean) + "ms) timeout(" + std::to_string(s.timeoutCount) + "n)\n";
}

std::string reportValues(const StatsSnapshot& s) {
    std::string line;
    for (int64_t value : {s.count, s.errCount, s.min, s.max, meanLatency(s), s.timeoutCount}) {
        if (!line.empty()) line += ' ';
        line += std::to_string(value);
    }
    return line + "\n";
}

void printReport(const StatsSnapshot& s) {
    writeAll(1, reportCounts(s));
    writeAll(1, reportTimes(s));
}

void ReportReader::damaged(std::string what) {
    // The first damage is kept, as later ones may just follow from it.
    if (!damage_) damage_ = "line " + std::to_string(lineNumber_) + ": " + std::move(what);
}

void ReportReader::addLine(std::string_view line) {
    ++lineNumber_;
    // The line readers demand that nothing is left after the last character they expect, so a
    // carriage return has to go first.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (startsWith(line, countsLabel)) {
        // A counts line starts a new report even in the middle of another. The message needs the
        // old report's first line, so it is made before `current_` is reset.
        if (expect_ != Expect::counts)
            damaged("a report begins before the one at line " + std::to_string(current_.firstLine) + " ended");
        current_ = {};
        current_.firstLine = lineNumber_;
        if (!readCountLine(line, countsLabel, current_.stats.count)) damaged("request count is no count");
        expect_ = Expect::errors;
    } else if (startsWith(line, errorsLabel)) {
        // Both count lines leave resolvload in one write, so nothing comes
        // between them.
        if (expect_ != Expect::errors) damaged("error count without request count just before it");
        if (!readCountLine(line, errorsLabel, current_.stats.errCount))
            damaged("error count is no count");
        else if (current_.stats.errCount > current_.stats.count)
            damaged("more errors than requests");
        expect_ = Expect::times;
    } else if (startsWith(line, timesLabel)) {
        if (expect_ != Expect::times) damaged("request time without the counts before it");
        if (!readTimesLine(line, current_)) damaged("request time does not read as min, max, avg and timeout");
        StatsSnapshot& s = current_.stats;
        // With no requests the mean is no average of anything, so it is not held against min and
        // max.
        if (s.count > 0 && (s.min > current_.mean || current_.mean > s.max))
            damaged("the mean lies outside min and max");
        // Rebuilds a sum from the rounded mean: mean 4 and count 3 give 12, from which
        // meanLatency() gets 4 again. On overflow the wrapped sum is not used, because the damage
        // keeps the report from being stored.
        if (__builtin_mul_overflow(current_.mean, s.count, &s.sum)) damaged("numbers too large to add up");
        // Damage is never cleared, so after the first one no further report is stored, however
        // well it reads.
        if (!damage_) reports_.push_back(current_);
        expect_ = Expect::counts;
    } else if (expect_ == Expect::errors) {
        // Other lines are ignored, also between the error count and the time line, which are
        // separate writes. Just after a request count they are damage.
        damaged("request count without error count just after it");
        expect_ = Expect::counts;
    }
}

// Only a line's first bytes are kept: a report line is far shorter, and a
// longer line is read by its start alone.
void ReportReader::keepPartial(std::string_view text) {
    if (partialLine_.size() < longestKeptLine)
        partialLine_.append(text.substr(0, longestKeptLine - partialLine_.size()));
    partialStarted_ = true;
}

void ReportReader::addText(std::string_view text) {
    // A line that lies whole within the piece is read in place, without a copy. Given "ab" and
    // then "c\nd", the first call keeps "ab", and the second reads the line "abc" and keeps "d".
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        if (!partialStarted_) {
            addLine(text.substr(0, end));
        } else {
            keepPartial(text.substr(0, end));
            addLine(partialLine_);
            partialLine_.clear();
            partialStarted_ = false;
        }
    }
    if (!text.empty()) keepPartial(text);
}

void ReportReader::finish() {
    if (partialStarted_) {
        addLine(partialLine_);
        partialLine_.clear();
        partialStarted_ = false;
    }
    // Checked after the held-back line is read, since that line may be the time line that
    // completes the report.
    if (expect_ != Expect::counts)
        damaged("the report that began at line " + std::to_string(current_.firstLine) + " has no request time");
}

ReportReader readReports(std::string_view text) {
    ReportReader reader;
    reader.addText(text);
    reader.finish();
    return reader;
}

std::optional<StatsSnapshot> combine(const std::vector<ReadReport>& reports) {
    StatsSnapshot total;
    for (const ReadReport& report : reports) {
        const StatsSnapshot& s = report.stats;
        StatsSnapshot sums;
        // The four sums are tried out first, so merge() is called only when they fit. An empty
        // list gives a fresh snapshot, not nullopt.
        if (__builtin_add_overflow(total.count, s.count, &sums.count) ||
            __builtin_add_overflow(total.errCount, s.errCount, &sums.errCount) ||
            __builtin_add_overflow(total.sum, s.sum, &sums.sum) ||
            __builtin_add_overflow(total.timeoutCount, s.timeoutCount, &sums.timeoutCount))
            return std::nullopt;
        total.merge(s);
    }
    return total;
}

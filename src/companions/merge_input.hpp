#pragma once
// resolvload-merge's inputs: reports and run records, read as they come,
// in bounded memory. An input is lines: a line that begins as a record
// does (after blanks, and a byte-order mark at the input's start) is a
// record; a line that begins with "{" starts a JSON document that ends
// at the end of the line where its braces close, which is a record if it
// names the record's format (a record written by hand or by a JSON tool)
// and otherwise plain text; anything
// else is text, where reports are found. A log holding a run's report and
// its record counts the record only.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "companions/mix_warnings.hpp"
#include "json_nesting.hpp"
#include "record/record.hpp"
#include "report.hpp"

namespace companions {

// What tells one run's record from another's: its times, its name and
// slots, its totals to the microsecond, and its labels. The same run read
// twice (the same file given twice, a log collected twice) has the same;
// two pods of a Job that started in the same millisecond and finished no
// lookup are told apart by their labels.
struct RunIdentity {
    int64_t startMillis = 0, endMillis = 0, requests = 0, errors = 0, microseconds = 0;
    std::string host;
    int64_t slots = 0;
    Labels labels;
    auto operator<=>(const RunIdentity&) const = default;
};

// What was read of every input.
struct Inputs {
    std::vector<ReadReport> reports;  // one for each run, from a report or a record
    RecordContent merged;             // of the records among them
    size_t records = 0;
    std::vector<RunSeen> runs;  // each record as read
    SecondRates rates;          // the records' rates a second, as drawn
    std::string firstReport;    // the first input that was a report, not a record
    // Each record's run, by the input it was first read from; a run read
    // again is not merged again, and said in `repeated`.
    std::map<RunIdentity, std::string> seen;
    std::vector<std::string> repeated;
};

// One input, fed in pieces cut anywhere; what it holds goes into `inputs`.
class InputReader {
public:
    InputReader(std::string shown, Inputs& inputs) : shown_(std::move(shown)), inputs_(inputs) {}

    // False once the input is found damaged or too large: error() says why.
    bool add(std::string_view piece);
    // At the input's end: false if it is damaged or holds no report.
    bool finish();
    // "NAME: what is wrong".
    const std::string& error() const { return error_; }

private:
    enum class Mode { lineStart, text, recordLine, partLine, document };

    bool fail(const std::string& what);
    bool decideLine(std::string_view& piece, bool atEnd);
    bool takeLinePart(std::string_view part, bool lineEnds);
    bool documentPart(std::string_view part);
    bool endDocument();
    bool takeRecord(std::string_view text);
    bool takePart(std::string_view line);

    std::string shown_;
    Inputs& inputs_;
    Mode mode_ = Mode::lineStart;
    bool inputStart_ = true;  // nothing of the input decided yet
    size_t lineBytes_ = 0;    // of the line being read
    std::string head_;        // a line's first bytes, while they decide what it is
    size_t headSkip_ = 0;     // of them, the mark and blanks before its first sign
    std::string held_;        // the record or document being gathered
    JsonNesting nesting_;     // of the document
    ReportReader reader_;
    RecordParts parts_;
    size_t records_ = 0;
    std::string error_;
};

}  // namespace companions

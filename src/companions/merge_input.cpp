/*
 * Sorts an input, cut into pieces anywhere, into text, records and JSON documents. add() has
 * decideLine() name each line's kind from its first bytes, then takeLinePart() streams text to the
 * report reader or gathers the rest in held_ until it is complete. Records from lines, parts and
 * documents all meet in takeRecord(), which merges them into the shared Inputs at once, while
 * reports found in text wait for finish(). finish() comes once, after the last add(), and the
 * first error stops both.
 */
#include "companions/merge_input.hpp"

namespace companions {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
// Blanks before a line's first sign are looked past up to here; a line
// with more is text.
constexpr size_t longestLineHead = 4096;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A JSON document is taken for a record when it names the record's format
// anywhere (JSON tools may sort its keys); any other document is text.
bool namesRecordFormat(std::string_view document) {
    // The quotes are part of what is sought, so the name inside a longer string does not match.
    return document.find(R"("resolvload-record")") != std::string_view::npos;
}

}  // namespace

bool InputReader::fail(const std::string& what) {
    // The first error is kept, and the result is false so that callers can return it directly.
    if (error_.empty()) error_ = shown_ + ": " + what;
    return false;
}

// Gathers a line's first bytes until they say what the line is; false
// while more are needed (and may still come: not `atEnd` of the input).
// `headSkip_` is where the line's first sign is, past a byte-order mark
// and blanks.
bool InputReader::decideLine(std::string_view& piece, bool atEnd) {
    // True while the bytes so far could still become a mark or one of the record starts, or are
    // only blanks. A line end or the length limit settles it, which bounds head_.
    auto undecided = [this] {
        if (head_.ends_with('\n') || head_.size() >= longestLineHead) return false;
        if (inputStart_ && head_.size() < byteOrderMark.size() && byteOrderMark.starts_with(head_)) return true;
        const std::string_view rest = std::string_view(head_).substr(headSkip_);
        return rest.empty() || (rest.size() < recordLineStart.size() && recordLineStart.starts_with(rest)) ||
               (rest.size() < recordPartLineStart.size() && recordPartLineStart.starts_with(rest));
    };
    while (!piece.empty() && undecided()) {
        head_ += piece.front();
        piece.remove_prefix(1);
        if (inputStart_ && head_ == byteOrderMark) headSkip_ = byteOrderMark.size();
        // The skip grows only while everything before the newest byte was skipped too: for a tab,
        // a space and "x" it goes 1, 2 and stays 2.
        if (headSkip_ == head_.size() - 1 && isBlank(head_.back())) ++headSkip_;
    }
    if (!atEnd && undecided()) return false;
    const std::string_view rest = std::string_view(head_).substr(std::min(headSkip_, head_.size()));
    // Text keeps its leading blanks and loses only the mark, whereas a record or document is
    // passed on from its first sign.
    std::string_view text = head_;
    if (inputStart_ && text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    inputStart_ = false;
    lineBytes_ = 0;
    bool taken = true;
    // The record starts are tried before the bare brace, so a line that fits both is read as a
    // record line, not as a document.
    if (rest.starts_with(recordLineStart)) {
        mode_ = Mode::recordLine;
        taken = takeLinePart(rest, rest.ends_with('\n'));
    } else if (rest.starts_with(recordPartLineStart)) {
        mode_ = Mode::partLine;
        taken = takeLinePart(rest, rest.ends_with('\n'));
    } else if (rest.starts_with('{')) {
        mode_ = Mode::document;
        nesting_ = {};
        taken = takeLinePart(rest, rest.ends_with('\n'));
    } else {
        mode_ = Mode::text;
        taken = takeLinePart(text, text.ends_with('\n'));
    }
    // Cleared only now, as `rest` and `text` are views into it.
    head_.clear();
    headSkip_ = 0;
    return taken;
}

bool InputReader::add(std::string_view piece) {
    if (!error_.empty()) return false;
    while (!piece.empty()) {
        if (mode_ == Mode::lineStart) {
            // decideLine() is false both when it needs more bytes and when the line failed; only
            // the second has set an error, and waiting is success.
            if (!decideLine(piece, false)) return error_.empty();
            continue;
        }
        const size_t end = piece.find('\n');
        const bool lineEnds = end != std::string_view::npos;
        const std::string_view part = piece.substr(0, lineEnds ? end + 1 : piece.size());
        piece.remove_prefix(part.size());
        if (!takeLinePart(part, lineEnds)) return false;
    }
    return true;
}

// A part of the line being read, up to its end if `lineEnds`.
bool InputReader::takeLinePart(std::string_view part, bool lineEnds) {
    lineBytes_ += part.size();
    // Two bounds are needed: lineBytes_ limits a text line, which is never held, and held_ limits
    // a document, whose line count restarts at each line end.
    if (lineBytes_ > maxRecordBytes || held_.size() + part.size() > maxRecordBytes)
        return fail("a line or document is longer than any record (" + std::to_string(maxRecordBytes >> 20) + " MiB)");
    switch (mode_) {
        case Mode::text: reader_.addText(part); break;
        case Mode::recordLine:
            held_.append(part);
            if (lineEnds && !takeRecord(held_)) return false;
            break;
        case Mode::partLine:
            // A part is short; one that is not is no part.
            if (held_.size() + part.size() > 2 * recordPartBytes)
                return fail("a record part line that is no such line");
            held_.append(part);
            if (lineEnds && !takePart(held_)) return false;
            break;
        // This case returns by itself, since the end of a line need not end a document: for "{",
        // "}" on two lines the depth is 1 after the first and 0 after the second, and only then is
        // it complete.
        case Mode::document:
            if (!documentPart(part)) return false;
            if (lineEnds && nesting_.depth == 0) return endDocument();
            if (lineEnds) lineBytes_ = 0;
            return true;
        case Mode::lineStart: break;
    }
    if (lineEnds) mode_ = Mode::lineStart;
    return true;
}

// A document ends at the end of the line where its braces close.
bool InputReader::documentPart(std::string_view part) {
    held_.append(part);
    nesting_.feed(part);
    return true;
}

bool InputReader::endDocument() {
    mode_ = Mode::lineStart;
    if (namesRecordFormat(held_)) return takeRecord(held_);
    reader_.addText(held_);
    held_.clear();
    return true;
}

bool InputReader::takeRecord(std::string_view text) {
    std::string error;
    std::optional<RecordContent> read = readRecord(text, error);
    // `text` may be a view of held_, so it is emptied only once the record has been read.
    held_.clear();
    if (!read) return fail("damaged record, " + error);
    const RunIdentity run{read->startMillis,      read->endMillis, read->totals.count, read->totals.errCount,
                          read->detail.all.sum(), read->host,      read->slots,        read->labels};
    // emplace leaves an existing entry as it is, so first->second names the input that held the
    // run first.
    if (const auto [first, fresh] = inputs_.seen.emplace(run, shown_); !fresh) {
        inputs_.repeated.push_back(shown_ + " holds the same run as " + first->second + " (from " +
                                   utcTime(read->startMillis) + ", " + std::to_string(read->totals.count) +
                                   " requests): merged once");
        // Without this count, finish() would take an input of a repeated record and its report for
        // a plain report, and add the run a second time.
        ++records_;  // the input holds it, all the same
        return true;
    }
    inputs_.reports.push_back({read->totals, meanLatency(read->totals)});
    inputs_.runs.push_back({shown_, read->host, read->thresholdMs, read->transport, read->startMillis, read->endMillis,
                            read->startAskedMillis});
    // On failure the entries pushed above stay in inputs_, so the caller must stop at the error
    // and not use the totals.
    if (!inputs_.merged.merge(*read)) return fail("its counts and those before it do not fit 64 bits together");
    addRunRates(*read, inputs_.rates);
    ++inputs_.records;
    ++records_;
    return true;
}

bool InputReader::takePart(std::string_view line) {
    std::string error;
    std::optional<std::string> whole = parts_.add(line, error);
    held_.clear();
    if (!error.empty()) return fail("damaged record, " + error);
    // No whole record yet is success: more parts are to come.
    return !whole || takeRecord(*whole);
}

bool InputReader::finish() {
    if (!error_.empty()) return false;
    // The input ended while its last line was undecided, such as one of blanks alone; it is now
    // decided with what there is.
    if (mode_ == Mode::lineStart && !head_.empty()) {
        std::string_view nothingMore;
        if (!decideLine(nothingMore, true)) return false;
    }
    // A last line without a line end is still held. The last part must be taken before the check
    // for unfinished parts, as it may be the one that completes its record.
    if (mode_ == Mode::recordLine && !takeRecord(held_)) return false;
    if (mode_ == Mode::partLine && !takePart(held_)) return false;
    if (const std::string missing = parts_.unfinished(); !missing.empty()) return fail("damaged record, " + missing);
    if (mode_ == Mode::document && !endDocument()) return false;
    reader_.finish();
    if (reader_.damage()) return fail("damaged report, " + *reader_.damage());
    const size_t reports = reader_.reports().size();
    if (records_ > 0) {
        // Reports beside records are not added, being the same runs. 2 records with 1 report pass,
        // but 3 reports with 2 records fail, as some run would go uncounted.
        if (reports > records_)
            return fail("holds " + std::to_string(reports) + " reports but " + std::to_string(records_) +
                        " run records");
        return true;
    }
    if (reports == 0) return fail("no report in it");
    inputs_.reports.insert(inputs_.reports.end(), reader_.reports().begin(), reader_.reports().end());
    if (inputs_.firstReport.empty()) inputs_.firstReport = shown_;
    return true;
}

}  // namespace companions

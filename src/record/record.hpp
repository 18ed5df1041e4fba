#pragma once
// The run record: one JSON document beside the report, asked for with
// RESOLVLOAD_RECORD=PATH, holding what the report cannot (the latency
// distribution, the series by second, the failures by reason and server,
// what the queries came to at each server, the client's own share) for a
// run or, merged, for a fleet. It is written on one line, its format
// first, so that a record found in a log is a line that begins
// {"format":"resolvload-record".
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "labels.hpp"
#include "resolver/config.hpp"
#include "resolver/query.hpp"
#include "settings.hpp"
#include "stats.hpp"

inline constexpr int recordVersion = 1;
inline constexpr const char* recordFormat = "resolvload-record";
inline constexpr std::string_view recordLineStart = R"({"format":"resolvload-record")";
// The largest record read back: far above any run's (a histogram is at
// most 2,048 buckets, a second's a few dozen: a day's run is some 30 MB).
inline constexpr size_t maxRecordBytes = size_t{256} << 20;

// The whole wall-clock second a moment (milliseconds since the epoch) is
// in: where merged records put a run's second that began then.
constexpr int64_t wallClockSecondOf(int64_t millis) { return millis - millis % 1000; }

// One second of a series, the requests in flight at its end and, for a
// workload in stages, the stage that was running at its middle (from 1; 0
// for none), which burst of a stage of bursts (from 1; 0 for a stage of one),
// whether it was in the pause between two bursts (1) and how many lookups
// the schedule made due in it.
struct SeriesSecond {
    SecondCounts counts;
    int64_t inFlight = 0;
    int64_t stage = 0;
    int64_t burst = 0;
    int64_t pause = 0;
    int64_t due = 0;
    // A workload's entries of the names, by label: what each came to.
    std::map<std::string, SecondCounts, std::less<>> byEntry{};
};

// One stage of a workload in stages, by its label: what it asked for (slots
// or lookups a second, at its start and its end), how long it ran (over its
// bursts), what its lookups came to and, for the lookups it scheduled, how
// many fell due (the schedule's count, whatever the client did), started,
// started late, could not start for the cap on lookups in flight, or were
// missed (neither started nor refused by the end of their burst: the
// client fell behind), so that due = started + refused + missed; of those
// started, how many had not finished when the run ended; and how late they
// started.
// What a stage asks for: slots kept in flight, or lookups a second; for
// merged stages of both, neither.
enum class StageKind : uint8_t { mixed, slots, rate };
// "slots", "rate", or "" for mixed; and back, nothing for any other text.
const char* stageKindName(StageKind kind);
std::optional<StageKind> stageKindNamed(std::string_view name);

struct StageFigures {
    std::string label;
    std::string resolver;  // whose lookups it made, where its entries name none
    StageKind kind = StageKind::mixed;
    double from = 0;
    double to = 0;
    double seconds = 0;
    GroupCounts counts;
    int64_t due = 0;
    int64_t started = 0;
    int64_t late = 0;
    int64_t refusedByCap = 0;
    int64_t missed = 0;
    int64_t unfinished = 0;
    double askedRate = 0;
    double achievedRate = 0;  // started a second
    double finishedRate = 0;
    LatencyHistogram lateness;
};

// One entry of a mix of names, by its label: what it is, its weight, and
// what its lookups came to.
struct EntryFigures {
    std::string label;
    std::string resolver;  // whose lookups its names get; "" for those of its stages
    std::string kind;      // "name", "pattern" or "file"
    double weight = 0;
    GroupCounts counts;
    int64_t unfinished = 0;
};

// A rule a workload's run was judged by (its own, or one stage's) and how
// it came out: for one run, in that run; merged, in how many of the runs
// that were judged by it, with the first failure's clause and what was
// found.
struct RuleVerdict {
    std::string stage;  // the stage's label, "" for the whole run
    std::string rule;
    int64_t runs = 1;
    int64_t failedRuns = 0;
    std::string clause;  // of the first failure: the clause that failed
    std::string why;     // and what was found
};

// Everything a record is made of, gathered at the end of a run.
struct RunFacts {
    Settings settings;
    const resolver::SystemConfig* config = nullptr;
    std::string transport;          // the loop threads' backends: "epoll", "io_uring", or both joined by "and"
    std::string transportFeatures;  // the newer io_uring abilities every ring used, by name
    int64_t loopThreads = 0;
    int64_t startMillis = 0;  // UTC, milliseconds since the epoch
    int64_t endMillis = 0;
    int interruptedBy = 0;  // the signal that ended the run, or 0
    StatsSnapshot totals;
    RunDetail detail;
    int64_t inFlightAtStop = 0;
    double meanInFlight = 0;
    double heldByUnfinished = 0;   // of meanInFlight, the part of lookups unfinished at the end
    double loopCpuSeconds = 0;     // the loop threads' CPU time over the run
    double loopWaitSeconds = 0;    // the loop threads' time waiting for a CPU, runnable, over the run
    double steal = 0;              // the host's steal over the run, a share of this machine's CPU time
    int64_t startAskedMillis = 0;  // RESOLVLOAD_START_AT's moment, 0 for none
    Labels labels;                 // RESOLVLOAD_LABELS
    // The library whose lookups were made: "glibc", "musl", "go", or
    // "mixed" for a workload whose parts are made as different ones.
    std::string resolverName;
    // A workload in stages: its stages and the entries of its names, as
    // figured from the detail; none for a run of one name.
    std::vector<StageFigures> stages;
    std::vector<EntryFigures> names;
};

// The share of their CPU time the client's threads may use before the
// client, not the resolver, sets a run's numbers.
inline constexpr double clientBoundShare = 0.9;

// What a record holds, for one run or merged from many; the record's
// sections are laid out in record/fields.hpp, which says for each field
// where it lives here and how records merge it.
struct RecordContent {
    // run: what was asked and how it went. Text that differs between the
    // runs merged is "", a threshold that differs is none.
    int64_t runs = 0;
    std::string host;
    int64_t slots = 0;
    int64_t seconds = 0;
    std::optional<int64_t> thresholdMs;
    int64_t startMillis = 0;
    int64_t endMillis = 0;
    int64_t startAskedMillis = 0;  // when the run was asked to start (RESOLVLOAD_START_AT), or 0
    std::string interruptedBy;     // the signal's name, "" for none
    std::string transport;
    std::string ioUringFeatures;  // every ring's, by name; "" for none, or where merged runs differ
    int64_t loopThreads = 0;
    std::string resolver;      // the resolver's configuration, a JSON object
    std::string resolverName;  // whose lookups: glibc, musl, go or mixed; "" where merged runs differ
    StatsSnapshot totals;
    int64_t inFlightAtStop = 0;
    RunDetail detail;  // its seconds are kept in `series` instead
    // By the start of each second, in milliseconds since the epoch; merged
    // records align their seconds on whole wall-clock seconds.
    std::map<int64_t, SeriesSecond> series;
    double meanInFlight = 0;      // summed over the runs
    double heldByUnfinished = 0;  // of it, by lookups that had not finished when their run ended
    double loopBusy = 0;          // the loop threads' CPU share, over all of them
    double loopWaiting = 0;       // the share of their run time they waited for a CPU
    double steal = 0;             // the host's steal over the runs
    int64_t boundRuns = 0;        // runs the client was the bottleneck of
    std::string boundReason;      // of the first of them
    // Why the machine's other load, not the client's own work, delayed a
    // run's starts; "" for none.
    std::string delayedReason;
    // The run's labels (merged: those every run shares alike), and, merged,
    // the runs' lookups by each label's value.
    Labels labels;
    std::map<std::string, std::map<std::string, GroupCounts, std::less<>>, std::less<>> byLabel;
    // A workload in stages: its file, its seed, its stages and the entries
    // of its names; none for a run of one name.
    std::string scenario;
    std::string seed;
    std::vector<StageFigures> stages;
    std::vector<EntryFigures> names;
    // The rules its runs were judged by, as they came out.
    std::vector<RuleVerdict> rules;

    // Folds in another record's content; false if a count would no longer
    // fit 64 bits (what is folded in so far is then of no use).
    bool merge(const RecordContent& other);
    bool clientBound() const { return boundRuns > 0; }
};

// A scheduled start later than this after its due time counts as late.
inline constexpr std::chrono::milliseconds lateAfter{1};

// Pure: what the record of a run holds; what it holds is moved into it.
RecordContent runContent(RunFacts facts);

// Pure: whether the client, not the resolver, set the run's numbers
// (boundReason, boundRuns), or the machine's other load delayed its starts
// (delayedReason), from its figures: runContent's judgement.
void judgeClient(RecordContent& run);

// Pure: the record of a run, as text.
std::string recordText(RunFacts facts);
// Pure: the record of any content (merged runs, or a run's content as a
// workload amended it), as text; it reads back as one.
std::string mergedRecordText(const RecordContent& merged);

// Pure: a record read back, checked (its format and version, every count,
// every histogram adding up to its count, totals that agree with each
// other and with the distribution, no nesting deeper than a record's, no
// more than maxRecordBytes); nothing, with the field that is wrong in
// `error`, when it is damaged or of another version.
std::optional<RecordContent> readRecord(std::string_view text, std::string& error);

// Pure: "latency percentiles：p50(Nus) p90(Nus) p99(Nus) p99.9(Nus)
// p99.99(Nus) max(Nus)", for a merged distribution.
std::string percentileLine(const LatencyHistogram& h);

// Pure: totals, percentiles and breakdowns in the OpenMetrics text format,
// and the same in Prometheus's classic text format (node_exporter's
// textfile collector, most scrapers' fallback), whose counter families are
// named with their "_total".
// The families named in `leftOut` are not written.
std::string openMetricsText(const RecordContent& merged, std::span<const std::string_view> leftOut = {});
std::string prometheusText(const RecordContent& merged, std::span<const std::string_view> leftOut = {});

// The lookups finished and failed a second, as drawn, by the wall-clock
// second a record's seconds are merged under (addRunRates).
struct SecondRate {
    double finished = 0, errors = 0;
};
using SecondRates = std::map<int64_t, SecondRate>;

// Pure: adds a run's rates to `into`. The second the run was stopped in
// counts as rates over the part of it the run was going, and is left out
// where that is under a tenth of a second (as it is at the end of every
// full run: it holds only lookups that finished after the stop), so that
// the end of a run is not drawn as a drop.
void addRunRates(const RecordContent& run, SecondRates& into);

// One second of the series as it is drawn: its rates and the errors'
// share of the finished, the second's p50, p99 and max in milliseconds and
// its stage; or a gap, where no run was going.
struct SeriesPoint {
    int64_t second = 0;  // from the series' first
    bool gap = false;
    double finished = 0, errors = 0, errorPercent = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    int64_t stage = 0, burst = 0;
    bool pause = false;
    int64_t started = 0, due = 0;  // lookups started in the second, and made due by its schedule
    // Each entry of the names that finished lookups in the second: its p50
    // and p99 in milliseconds, by label.
    std::map<std::string, std::pair<double, double>, std::less<>> entryMs{};
};

// Pure: the merged series as drawn, with the runs' rates (addRunRates).
// A second that no run was going in is a gap (one point, however long),
// so that runs that did not overlap are not joined by a line.
std::vector<SeriesPoint> seriesPoints(const RecordContent& merged, const SecondRates& rates);

// Where a stage, a burst of it or a pause between its bursts begins in the
// series as drawn, and its label: the stage's, "burst N", or "pause".
struct StageMark {
    int64_t second = 0;
    std::string label;
    bool pause = false;
};

// Pure: where the merged record's stages, bursts and pauses begin among
// `points`.
std::vector<StageMark> stageMarks(const RecordContent& merged, const std::vector<SeriesPoint>& points);

// Pure: seriesPoints as columns for a plot (seriesColumnNames), one line a
// second; a gap is an empty line, which gnuplot draws as a break.
inline constexpr std::string_view seriesColumnNames[] = {"second", "finished", "errors",       "p50_ms",
                                                         "p99_ms", "max_ms",   "error_percent"};
std::string seriesColumns(const RecordContent& merged, const SecondRates& rates);

// Pure: one line for each value of the label `key` among the merged runs
// ("node=n1: 1200 requests, 3 errors (0.250 %), p50 0.412 ms, p99 1.100 ms,
// max 9.000 ms"), in the order of the values; "" where no run has it.
std::string labelLines(const RecordContent& merged, std::string_view key);

// A record longer than one log line may be: written to a log (standard
// output or error, as a container's is), it goes as lines of parts,
//   #resolvload-record-part ID I/N CHECKSUM PIECE
// each PIECE at most recordPartBytes of the record's one line (never
// inside a UTF-8 character), under the 16 KiB at which container runtimes
// split log lines; the merger puts them back together and checks them.
inline constexpr size_t recordPartBytes = 8000;
inline constexpr std::string_view recordPartLineStart = "#resolvload-record-part ";

// Pure: the record `text` (one line) as it goes to a log: as it is where
// it fits one part, else as its parts under `id`.
std::string recordLines(std::string_view text, uint64_t id);

// The parts of records, put back together as their lines come.
class RecordParts {
public:
    // One part line. The whole record once its last part came; nothing
    // while parts are missing, or with what is wrong in `error` (a part
    // out of order, a checksum that differs, a line that is no part).
    std::optional<std::string> add(std::string_view line, std::string& error);
    // At the input's end: a record whose parts did not all come, or "".
    std::string unfinished() const;

    // The parts held at once, over every record still open: far above one
    // long run's record in parts, so that interleaved streams of parts
    // cannot take memory without bound.
    static constexpr size_t mostOpen = 16;
    static constexpr size_t mostOpenBytes = size_t{128} << 20;

private:
    struct Open {
        size_t count;
        std::string hash;
        size_t got;
        std::string text;
    };
    std::map<std::string, Open> open_;
    size_t openBytes_ = 0;
};

// "2026-12-21T12:34:56.789Z".
std::string utcTime(int64_t millisSinceEpoch);

#pragma once
// The shell of every program that runs a load: the process made ready, the
// environment read once and checked, the outputs (record, live metrics)
// had before the run, the run's signals, and its end: the report, the
// record, the exit status. A program brings its load and what it shows
// beyond the report; the same bad value gets the same line and status
// from each.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "load/driver.hpp"
#include "load/request.hpp"
#include "output_file.hpp"
#include "record/record.hpp"
#include "resolver/config.hpp"
#include "run/environment.hpp"
#include "run/live_metrics.hpp"
#include "settings.hpp"
#include "stats.hpp"

// What a program does with its run after the report.
struct RunEnding {
    // The record's content from the run's facts; by default runContent's.
    // May throw std::bad_alloc.
    std::function<RecordContent(RunFacts)> content;
    // What the program shows of the content after the report, and the
    // status it asks for: 0, or 1 where a rule of it failed. Where there is
    // one, the content is made whether or not a record is asked for, and
    // a content that cannot be had ends the program with status 1.
    std::function<int(const RecordContent&)> show;
    // What a content that cannot be had loses, as said: "no record", and
    // the pronoun that stands for it.
    const char* lost = "no record";
    const char* lostPronoun = "it";
};

class Shell {
public:
    // The process made ready for a run: its standard descriptors, its
    // stack, its signals, its open-files limit. First in main, before any
    // thread.
    explicit Shell(std::string program);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // "PROGRAM: LINE" on standard error.
    void say(std::string_view line) const;
    // The open-files limit, as raised.
    int64_t descriptors() const { return descriptors_; }

    // Says `config`'s warnings, then reads the environment: 0, or the
    // status to end with, its line said.
    int readEnvironment(const resolver::SystemConfig& config);
    // After readEnvironment: what it read, and the CPUs the run may use.
    const RunEnvironment& environment() const { return *environment_; }
    int64_t cpus() const;

    // Before the load is made: the record (`recordPath`, the program's own
    // choice, or RESOLVLOAD_RECORD's) reserved, the descriptor table grown
    // for `slots` requests in flight, the live metrics listening, and the
    // start time, where one is asked for, waited for (a signal ends the
    // wait, and the process, at once). 0, or the status to end with.
    int prepare(const std::string& recordPath, int64_t slots);
    // Where the load writes only the first error line of each reason
    // (RESOLVLOAD_ERROR_LINES=first), the lines that count them, said by
    // finish after the report; else nothing, and every error has its line.
    FirstFailureLines* errorLines() { return environment_->firstErrorLines ? &failureLines_ : nullptr; }
    // Whether the run's detail is wanted: for a record or live metrics.
    bool keepsDetail() const { return record_.has_value() || metrics_ != nullptr; }

    // Runs `load` until `deadline` (and then the drain, as Load::run
    // says), its figures so far served to live metrics as a record asked
    // for with `settings` would show them (made by `content` from the
    // facts so far, where given, on the metrics' thread); a signal ends
    // the run as the deadline would. The merged statistics.
    StatsSnapshot run(Load& load, Settings settings, const timespec& deadline,
                      std::chrono::nanoseconds drain = std::chrono::nanoseconds{0},
                      std::function<RecordContent(RunFacts)> content = {});

    // Ends the program after its run: a run whose loop failed with status
    // 1 and no report; else the report, what `ending` shows, the record
    // and the final live metrics; status 1 where the record cannot be
    // written, 128 + the signal's number where one ended the run. Requests
    // still in flight are not waited for.
    [[noreturn]] void finish(Load& load, const StatsSnapshot& stats, const RunEnding& ending = {});

private:
    std::optional<RecordContent> contentOf(Load& load, const StatsSnapshot& stats, const RunEnding& ending) const;
    int writeRecord(const RecordContent& content, const RunEnding& ending) const;
    void sayMemoryRanOut(const RunEnding& ending, const char* doing) const;

    std::string program_;
    int64_t descriptors_ = 0;
    std::optional<RunEnvironment> environment_;
    std::optional<OutputFile> record_;
    std::unique_ptr<LiveMetrics> metrics_;
    Settings settings_;
    const resolver::SystemConfig* config_ = nullptr;
    int64_t startMillis_ = 0;
    FirstFailureLines failureLines_;
};

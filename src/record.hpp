#pragma once
// The run record: one JSON document beside the report, asked for with
// RESOLVLOAD_RECORD=PATH, holding what the report cannot (the latency
// distribution, the failures by reason and server, the client's own
// share) for a run or, merged, for a fleet.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "resolver/config.hpp"
#include "settings.hpp"
#include "stats.hpp"

inline constexpr int recordVersion = 1;

// Everything a record is made of, gathered at the end of a run.
struct RunFacts {
    Settings settings;
    const resolver::SystemConfig* config = nullptr;
    std::string transport;  // "epoll" or "io_uring"
    int64_t loopThreads = 0;
    int64_t startMillis = 0;  // UTC, milliseconds since the epoch
    int64_t endMillis = 0;
    int interruptedBy = 0;  // the signal that ended the run, or 0
    StatsSnapshot totals;
    RunDetail detail;
    int64_t inFlightAtStop = 0;
    double meanInFlight = 0;
    double loopCpuSeconds = 0;  // the loop threads' CPU time over the run
};

// Pure: the record of a run, as text.
std::string recordText(const RunFacts& facts);

// What merging needs of a record: its totals and its distributions.
struct RecordRead {
    StatsSnapshot totals;
    RunDetail detail;
    bool clientBound = false;
    double meanInFlight = 0;
    double loopBusy = 0;  // the loop threads' CPU share
};

// Pure: a record read back, checked (its format and version, every count,
// every histogram adding up to its count); nothing, with the field that
// is wrong in `error`, when it is damaged or of another version.
std::optional<RecordRead> readRecord(std::string_view text, std::string& error);

// Pure: "latency percentiles：p50(Nus) p90(Nus) p99(Nus) p99.9(Nus)
// p99.99(Nus) max(Nus)", for a merged distribution.
std::string percentileLine(const LatencyHistogram& h);

// "2026-12-21T12:34:56.789Z".
std::string utcTime(int64_t millisSinceEpoch);

// Where a record goes. A regular file (or a path to be one) is written
// whole to a temporary file beside it and renamed over it, so a reader
// never sees half a record; anything else that exists (a FIFO,
// /dev/stderr) is written directly.
class RecordFile {
public:
    explicit RecordFile(std::string path) : path_(std::move(path)) {}

    // Checks, before the run, that the record can be made: the error line
    // when it cannot.
    std::optional<std::string> check() const;
    // Writes `text`; the error line when it fails.
    std::optional<std::string> write(const std::string& text) const;

private:
    bool direct() const;
    std::string temporary() const;
    std::string path_;
};

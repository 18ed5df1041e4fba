#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quoted.hpp"

// The whole configuration of a run, filled once from the command line and
// read-only afterwards.
struct Settings {
    std::string host;           // -host: the name resolved by every request
    int64_t connections = 100;  // -c: slots, i.e. requests in flight at most
    int64_t duration = 0;       // -d: run length in seconds
    int64_t limit = 0;          // -l: latency threshold in milliseconds
};

// The slots a run has for -c: a count of zero or less is none at all (no
// request can start, and the run still lasts its length).
constexpr int64_t slotCount(int64_t connections) { return connections > 0 ? connections : 0; }

// What the command line asks for: a run with these settings, the usage
// listing (exit 0), or an error (exit 2). `diagnostics` is the exact text for
// standard error.
struct ParseOutcome {
    enum class Kind { run, help, error };
    Kind kind = Kind::run;
    Settings settings;
    std::string diagnostics;
};

// Pure: parses the arguments that follow the invocation name.
ParseOutcome parseArguments(std::span<const std::string_view> arguments, std::string_view programName);

// The usage listing, as printed for -h and after every option error.
std::string usageText(std::string_view programName);

// A converted integer, or why there is none: "parse error" or "value out
// of range".
struct IntegerResult {
    std::optional<int64_t> value;
    std::string_view reason;  // when there is no value
};

// Converts an integer option value: optional sign, then decimal, 0x/0o/0b or
// leading-0 octal, single underscores between digits, signed 64-bit range.
IntegerResult parseInteger(std::string_view text);

// Parses argv; on help or an error writes to standard error and ends the
// process (status 0 or 2). Returns only when a run should start.
Settings parseSettings(int argc, char** argv);

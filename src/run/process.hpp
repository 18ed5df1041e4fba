#pragma once
// What a program that runs a load sets up for itself, and the wall clock
// it reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output_file.hpp"

// A descriptor among 0, 1 and 2 that was closed when the program started
// would be the next one opened, and the report or the error lines would
// then go into a socket or an eventfd of the run: each is given /dev/null.
void openStandardDescriptors();

// Sockets are the requests' only large need for descriptors; the soft limit
// goes up to the hard one so that thousands of slots do not run out. The
// soft limit it is then.
int64_t raiseOpenFileLimit();

// The descriptor table grows as descriptors are opened, doubling each
// time it fills; a growth while other threads share the table waits for
// the kernel's RCU grace period, a stall of tens of milliseconds in the
// middle of a run. Grown here once, before any thread exists, to room for
// `descriptors` (held at the open-files limit): false where it could not.
bool growDescriptorTable(int64_t descriptors);
// The descriptors a load needs beside one a request in flight: its loops',
// the record's, the live metrics', a few requests' second socket as they
// fall back to TCP.
inline constexpr int64_t descriptorsKept = 256;

// The main thread's stack grows as it is used, and under an address-space
// limit the growth can fail once the requests have taken the memory: the
// end of the run (the statistics gathered, the report, the record) then
// finds its stack already there.
void reserveStack();

// Writes a run's record (its one line) to `record`; into a log (the
// process's own standard output or error, as a container's is) a long
// record goes as parts that survive the log's lines being split. The error
// line when it fails.
std::optional<std::string> writeRunRecord(const OutputFile& record, std::string text);

// UTC, milliseconds since the epoch.
int64_t wallClockMillis();
void sleepUntilWallClock(int64_t millis);

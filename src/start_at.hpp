#pragma once
// RESOLVLOAD_START_AT: a moment, in UTC, at which the run's timer starts,
// so that the pods of a fleet load their resolvers together however
// their scheduling spread them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Pure: "2026-12-21T14:00:00Z", with optional fractional seconds and "z",
// "+00:00" or "-00:00" for UTC, as milliseconds since the epoch; nothing
// for any other text.
std::optional<int64_t> parseUtcTime(std::string_view text);

// Pure: the milliseconds to wait from `nowMillis` until `text`'s moment
// (0 when it has passed), or the error line: a text that is no UTC time,
// or a moment more than a day away.
struct StartWait {
    int64_t waitMillis = 0;
    std::string error;
};
StartWait startWait(std::string_view text, int64_t nowMillis);

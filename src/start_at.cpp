#include "start_at.hpp"

#include <algorithm>
#include <charconv>

namespace {

bool digits(std::string_view text, size_t at, size_t count, int& out) {
    if (at + count > text.size()) return false;
    for (size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    std::from_chars(text.data() + at, text.data() + at + count, out);
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, so a leap day falls at the end: 1970-01-01 becomes year 1969,
    // day 306, and the sum comes to 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> parseUtcTime(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    size_t at = 19;
    int64_t millis = 0;
    if (t[at] == '.') {
        size_t first = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == first) return std::nullopt;
        for (size_t i = first; i < first + 3; ++i) millis = millis * 10 + (i < at ? t[i] - '0' : 0);
    }
    const std::string_view zone = t.substr(at);
    if (zone != "Z" && zone != "z" && zone != "+00:00" && zone != "-00:00") return std::nullopt;
    const int64_t days = daysFromCivil(year, month, day);
    return ((days * 24 + hour) * 60 + minute) * 60'000 + int64_t{second} * 1000 + millis;
}

StartWait startWait(std::string_view text, int64_t nowMillis) {
    const std::optional<int64_t> at = parseUtcTime(text);
    if (!at)
        return {0, "RESOLVLOAD_START_AT \"" + std::string(text) + "\" is no UTC time such as 2026-12-21T14:00:00Z"};
    constexpr int64_t aDay = 86'400'000;
    // Exactly a day is accepted; a past moment gives a negative difference, raised to 0 below.
    if (*at - nowMillis > aDay) return {0, "RESOLVLOAD_START_AT " + std::string(text) + " is more than a day away"};
    return {std::max<int64_t>(*at - nowMillis, 0), {}};
}

#include "process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <random>
#include <span>

#include "record/record.hpp"

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number, which is this one: those below are open.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > fd) ::close(opened);
    }
}

int64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

bool growDescriptorTable(int64_t descriptors) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const int64_t most = limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
    const int64_t highest = std::min({descriptors, most, int64_t{INT32_MAX}}) - 1;
    if (highest < 3) return true;
    // The table is as large as its highest descriptor asks; closing it
    // again leaves the table as it is.
    const int fd = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

namespace {

// The start of a small file of the kernel's, read in one read into `text`;
// no memory is asked for, as a loop thread reads it where none may be left.
std::string_view readProcFile(const char* path, std::span<char> text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    return n > 0 ? std::string_view(text.data(), static_cast<size_t>(n)) : std::string_view{};
}

// The unsigned numbers of `text` from its start, as far as they go, into
// `numbers`; how many.
size_t numbersOf(std::string_view text, std::span<uint64_t> numbers) {
    size_t count = 0;
    while (count < numbers.size()) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), numbers[count]);
        if (error != std::errc{}) break;
        ++count;
        text.remove_prefix(static_cast<size_t>(end - text.data()));
    }
    return count;
}

}  // namespace

std::optional<double> parseRunDelay(std::string_view schedstat) {
    std::array<uint64_t, 3> numbers{};
    if (numbersOf(schedstat, numbers) < 2) return std::nullopt;
    return static_cast<double>(numbers[1]) / 1e9;
}

// "cpu  user nice system idle iowait irq softirq steal guest guest_nice":
// guest time is already in user time, so it is left out of the total.
std::optional<CpuTimes> parseCpuTimes(std::string_view procStat) {
    if (!procStat.starts_with("cpu ")) return std::nullopt;
    std::array<uint64_t, 8> numbers{};
    const size_t count = numbersOf(procStat.substr(4), numbers);
    if (count < 4) return std::nullopt;
    CpuTimes times;
    for (size_t i = 0; i < count; ++i) times.total += numbers[i];
    if (count >= 8) times.steal = numbers[7];
    return times;
}

double stealShare(const CpuTimes& before, const CpuTimes& after) {
    if (after.total <= before.total || after.steal < before.steal) return 0;
    return static_cast<double>(after.steal - before.steal) / static_cast<double>(after.total - before.total);
}

double threadWaitSeconds() {
    std::array<char, 128> text;
    return parseRunDelay(readProcFile("/proc/thread-self/schedstat", text)).value_or(0);
}

std::optional<CpuTimes> machineCpuTimes() {
    std::array<char, 512> text;
    return parseCpuTimes(readProcFile("/proc/stat", text));
}

[[gnu::noinline]] void reserveStack() {
    volatile char room[256 * 1024];
    for (size_t i = 0; i < sizeof room; i += 4096) room[i] = 0;
}

int64_t wallClockMillis() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void sleepUntilWallClock(int64_t millis) {
    const timespec until{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1'000'000};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

std::optional<std::string> writeRunRecord(const OutputFile& record, std::string text) {
    if (record.isOwnStream()) {
        std::random_device random;
        text = recordLines(text, (uint64_t{random()} << 32) | random());
    }
    return record.write(text);
}

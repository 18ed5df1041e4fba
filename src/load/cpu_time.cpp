#include "load/cpu_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <span>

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

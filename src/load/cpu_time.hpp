#pragma once
// What the kernel says of the CPU time a load had: the time a loop thread
// waited, runnable, for a CPU (schedstat's run delay), and the machine's
// CPU times, of which the host's steal is a share.
#include <cstdint>
#include <optional>
#include <string_view>

// The calling thread's wait for a CPU so far, in seconds.
double threadWaitSeconds();
struct CpuTimes {
    uint64_t total = 0;
    uint64_t steal = 0;
};
std::optional<CpuTimes> machineCpuTimes();
// Pure: the first line of /proc/stat, read.
std::optional<CpuTimes> parseCpuTimes(std::string_view procStat);
// Pure: schedstat's run delay in seconds: "CPU_NS WAIT_NS SLICES".
std::optional<double> parseRunDelay(std::string_view schedstat);
// Pure: the steal between two readings, a share of the time between them.
double stealShare(const CpuTimes& before, const CpuTimes& after);

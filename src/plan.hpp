#pragma once
// How many event-loop threads a run gets, from the CPUs this process may
// really use: its affinity mask, and its cgroup's CPU quota where one is
// set (a container limited to 2 CPUs on a 64-core node runs on 2).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The threads for `cpus` usable CPUs, `slots` slots, and requests that do
// or do not send queries to a name server; never more than the slots or 64.
int64_t loopThreads(int64_t cpus, int64_t slots, bool sendsQueries);

// The CPU quota, in CPUs, of the cgroup a process is in: `membership` is
// its /proc/self/cgroup text, `root` where the cgroup file systems are
// mounted (/sys/fs/cgroup). The tightest quota of the cgroup and its
// ancestors counts: cgroup v2's cpu.max, or v1's cpu.cfs_quota_us over
// cpu.cfs_period_us in the cpu controller's hierarchy. Nothing when no
// quota is set or none can be read.
std::optional<double> cgroupCpuQuota(std::string_view membership, const std::string& root);

// CPUs of the affinity mask, held to the quota rounded up (at least 1).
int64_t usableCpus(int64_t affinityCpus, std::optional<double> quota);

// Pure: RESOLVLOAD_CPUS, the CPUs a run may use as its deployment says
// (a pod's CPU request, from the downward API): a whole number from 1 to
// 4096; nothing for any other text.
std::optional<int64_t> parseCpuCount(std::string_view text);
inline constexpr const char* cpuCountWrong = "RESOLVLOAD_CPUS must be a whole number of CPUs from 1 to 4096";

// usableCpus for this process, as the system reports it now; where the
// deployment says how many (`said`, RESOLVLOAD_CPUS's count) and they are
// in the affinity mask, that many, whatever the quota: a pod with a CPU
// request and no limit has no quota to read.
int64_t availableCpus(std::optional<int64_t> said = std::nullopt);

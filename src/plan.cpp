#include "plan.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "list_text.hpp"

namespace {

constexpr int64_t maxLoopThreads = 64;

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text);
    return text;
}

std::optional<double> parsePositive(std::string_view text) {
    try {
        size_t used = 0;
        double value = std::stod(std::string(text), &used);
        if (used == 0 || !(value > 0)) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// cgroup v2: "max PERIOD" (no quota) or "QUOTA PERIOD", in microseconds.
std::optional<double> quotaOfCpuMax(std::string_view text) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::optional<double> quota = parsePositive(text.substr(0, space));
    std::optional<double> period = parsePositive(text.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return *quota / *period;
}

// cgroup v1: a quota of -1 means none.
std::optional<double> quotaOfCfs(const std::string& dir) {
    std::optional<std::string> quotaText = readSmallFile(dir + "/cpu.cfs_quota_us");
    std::optional<std::string> periodText = readSmallFile(dir + "/cpu.cfs_period_us");
    if (!quotaText || !periodText) return std::nullopt;
    std::optional<double> quota = parsePositive(*quotaText);
    std::optional<double> period = parsePositive(*periodText);
    if (!quota || !period) return std::nullopt;
    return *quota / *period;
}

// `path` and each of its ancestors up to "/", deepest first.
std::vector<std::string> selfAndAncestors(std::string path) {
    std::vector<std::string> out;
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        out.push_back(path.empty() ? "/" : path);
        if (path.empty()) break;
        path.erase(path.rfind('/'));
    }
    return out;
}

std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

bool listsController(std::string_view controllers, std::string_view wanted) {
    const std::vector<std::string_view> listed = listPieces(controllers);
    return std::find(listed.begin(), listed.end(), wanted) != listed.end();
}

}  // namespace

// Requests that never leave the process (a literal address, an empty host,
// a name from the hosts file) scale with every CPU. Requests that query a
// name server spend most of their time in the kernel, creating sockets and
// waking the server. On up to four CPUs every CPU given a loop thread pays,
// whether the server has CPUs of its own or shares the client's: on four,
// four threads resolve 1.2 to 2.4 times as many lookups a second as two,
// at the same or less CPU each, on both transports. On many, the server
// (often on this machine too) and the kernel's network path need the rest:
// on fifteen shared with the server, half of them did as well as 11, 14 or
// 15 threads, and at less CPU a lookup on io_uring. So: every CPU up to
// four, half of them beyond, never fewer than four.
int64_t loopThreads(int64_t cpus, int64_t slots, bool sendsQueries) {
    constexpr int64_t everyCpuUpTo = 4;
    int64_t wanted = sendsQueries ? std::max<int64_t>(std::min<int64_t>(cpus, everyCpuUpTo), cpus / 2) : cpus;
    return std::min({wanted, slots, maxLoopThreads});
}

std::optional<double> cgroupCpuQuota(std::string_view membership, const std::string& root) {
    std::optional<double> quota;
    std::istringstream lines{std::string(membership)};
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-ID:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            for (const std::string& dir : selfAndAncestors(path))
                if (std::optional<std::string> text = readSmallFile(root + dir + "/cpu.max"))
                    quota = tighter(quota, quotaOfCpuMax(*text));
        } else if (listsController(controllers, "cpu")) {
            // The cpu hierarchy is mounted as "cpu" or under its joint name;
            // in a container only its own cgroup may be there, as the
            // mount's top, which the walk up reaches.
            for (const std::string& mount : {root + "/cpu", root + "/" + std::string(controllers)})
                for (const std::string& dir : selfAndAncestors(path))
                    quota = tighter(quota, quotaOfCfs(mount + (dir == "/" ? "" : dir)));
        }
    }
    return quota;
}

int64_t usableCpus(int64_t affinityCpus, std::optional<double> quota) {
    int64_t cpus = std::max<int64_t>(1, affinityCpus);
    if (quota) cpus = std::min(cpus, std::max<int64_t>(1, static_cast<int64_t>(std::ceil(*quota))));
    return cpus;
}

std::optional<int64_t> parseCpuCount(std::string_view text) {
    int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc{} || end != text.data() + text.size() || count < 1 || count > 4096) return std::nullopt;
    return count;
}

int64_t availableCpus(std::optional<int64_t> said) {
    int64_t affinity = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        affinity = CPU_COUNT(&set);
    else
        affinity = std::thread::hardware_concurrency();
    if (said) return std::min(std::max<int64_t>(1, affinity), *said);
    std::ifstream in("/proc/self/cgroup");
    std::stringstream membership;
    membership << in.rdbuf();
    return usableCpus(affinity, cgroupCpuQuota(membership.str(), "/sys/fs/cgroup"));
}

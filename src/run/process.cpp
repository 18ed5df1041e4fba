#include "run/process.hpp"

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

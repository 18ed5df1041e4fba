// resolvload: keeps up to -c resolutions of one host name in flight for -d
// seconds and reports how they went.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "driver.hpp"
#include "record.hpp"
#include "output.hpp"
#include "resolver/config.hpp"
#include "settings.hpp"
#include "start_at.hpp"
#include "report.hpp"
#include "stats.hpp"

namespace {

// A descriptor among 0, 1 and 2 that was closed when the program started
// would be the next one opened, and the report or the error lines would
// then go into a socket or an eventfd of the run: each is given /dev/null.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number, which is this one: those below are open.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened > fd) ::close(opened);
    }
}

// Sockets are the requests' only large need for descriptors; the soft limit
// goes up to the hard one so that thousands of slots do not run out.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// SIGINT and SIGTERM end the run as its timer would, with its report: an
// operator's Ctrl-C and an evicted pod keep what was measured. They are
// blocked in every thread (the loop threads inherit the mask) and read
// from a descriptor by the thread that waits for the run's end. -1 where
// no descriptor can be had: the signals then act as they always do.
int takeInterrupts() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    const int fd = signalfd(-1, &interrupts, SFD_CLOEXEC);
    if (fd >= 0) pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
    return fd;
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

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    const Settings settings = parseSettings(argc, argv);
    raiseOpenFileLimit();
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    for (const std::string& warning : config.warnings) writeAll(2, "resolvload: " + warning + "\n");
    const resolver::TransportChoice transport =
        resolver::chooseTransport(resolver::parseTransportWish(std::getenv("RESOLVLOAD_TRANSPORT")));
    if (!transport.error.empty()) {
        writeAll(2, "resolvload: " + transport.error + "\n");
        return 1;
    }
    // The run record, when one is asked for, must be possible before any
    // load: a run whose record is lost cannot be repeated for free.
    const char* recordPath = std::getenv("RESOLVLOAD_RECORD");
    std::optional<RecordFile> record;
    if (recordPath && *recordPath) {
        record.emplace(recordPath);
        if (std::optional<std::string> cannot = record->check()) {
            writeAll(2, "resolvload: " + *cannot + "\n");
            return 2;
        }
    }
    // A fleet's pods start their timers together at RESOLVLOAD_START_AT;
    // until then a signal ends the process as it always would.
    if (const char* startAt = std::getenv("RESOLVLOAD_START_AT"); startAt && *startAt) {
        const StartWait wait = startWait(startAt, wallClockMillis());
        if (!wait.error.empty()) {
            writeAll(2, "resolvload: " + wait.error + "\n");
            return 2;
        }
        sleepUntilWallClock(wallClockMillis() + wait.waitMillis);
    }
    const int interrupts = takeInterrupts();
    std::unique_ptr<Load> load = makeLoad(settings, config, transport.transport, record.has_value());
    const int64_t startMillis = wallClockMillis();
    // The run timer starts before the first request does.
    const StatsSnapshot stats = load->run(runDeadline(settings.duration), interrupts);
    if (!load->failure().empty()) {
        // A loop thread could not run: there is no whole run to report.
        writeAll(2, "resolvload: " + load->failure() + "\n");
        _exit(1);
    }
    printReport(stats);
    int status = 0;
    if (record) {
        RunFacts facts{settings,
                       &config,
                       load->transport(),
                       load->threads(),
                       startMillis,
                       wallClockMillis(),
                       load->interruptedBy(),
                       stats,
                       load->takeDetail(),
                       load->inFlightAtStop(),
                       load->meanInFlight(),
                       load->loopCpuSeconds()};
        if (std::optional<std::string> failed = record->write(recordText(std::move(facts)))) {
            writeAll(2, "resolvload: " + *failed + "\n");
            status = 1;
        }
    }
    // An interrupted run is reported, and its status still says so, as the
    // signal's default action would have: 128 + its number.
    if (load->interruptedBy()) status = 128 + load->interruptedBy();
    // Requests still in flight are not waited for: the load is abandoned
    // with the process, its threads with it.
    _exit(status);
}

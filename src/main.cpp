// resolvload: keeps up to -c resolutions of one host name in flight for -d
// seconds and reports how they went.
//
// The load driver. The slots are spread over event-loop threads (see
// loopThreads); each thread has its own dispatcher, its own share of the
// slots and its own statistics, and the threads share nothing else. The main
// thread is the run timer: when the run length is up it offers the stop to
// every dispatcher, waits until each has taken it, and writes the report.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "request.hpp"
#include "resolver/config.hpp"
#include "settings.hpp"
#include "stats.hpp"

namespace {

constexpr int64_t maxLoopThreads = 64;

// How many event-loop threads a run gets. Requests that never leave the
// process (a literal address, an empty host, a name from the hosts file)
// scale with every core. Requests that query a name server spend most of
// their time in the kernel, creating sockets and waking the server, and
// more threads than half the cores make them slower, not faster: the
// server, often on this machine too, and the kernel's network path need
// the rest (measured with bench/run against Knot DNS on loopback).
int64_t loopThreads(int64_t cores, int64_t slots, bool sendsQueries) {
    int64_t wanted = sendsQueries ? std::max<int64_t>(1, cores / 2) : cores;
    return std::min({wanted, slots, maxLoopThreads});
}

// One event-loop thread with its share of the slots. Its dispatcher runs
// whenever a slot comes back or the stop is offered: while a slot is free it
// starts a request; when a slot and the stop are both there it picks one at
// random, as neither has priority.
class Worker {
public:
    Worker(int64_t slots, const Settings& settings, const resolver::SystemConfig& config, std::latch& stopTaken)
        : freeSlots_(slots), settings_(settings), config_(config), stopTaken_(stopTaken),
          stats_(settings.limit), random_(std::random_device{}()) {}

    void start() {
        asio::post(io_, [this] { dispatch(); });
        thread_ = std::thread([this] { io_.run(); });
    }

    // Called from the timer thread: the stop is on offer from now on.
    void offerStop() {
        asio::post(io_, [this] {
            stopOffered_ = true;
            dispatch();
        });
    }

    StatsSnapshot snapshot() const { return stats_.snapshot(); }

private:
    void dispatch() {
        while (!stopped_) {
            bool slotFree = freeSlots_ > 0;
            if (!slotFree && !stopOffered_) return;  // wait for a slot or the stop
            bool takeSlot = slotFree && (!stopOffered_ || (random_() & 1) == 0);
            if (!takeSlot) {
                stopped_ = true;
                stopTaken_.count_down();
                return;
            }
            --freeSlots_;
            // The task is queued, not run here: the dispatcher goes on at
            // once, and a request that ends without waiting (a literal
            // address) cannot recurse into the dispatcher.
            asio::post(io_, [this] { asio::co_spawn(io_, runRequest(), asio::detached); });
        }
    }

    // The slot goes back on every way out of the request, an exception
    // included, so a slot can never leak.
    struct SlotReturn {
        Worker* worker;
        ~SlotReturn() {
            ++worker->freeSlots_;
            worker->dispatch();
        }
    };

    asio::awaitable<void> runRequest() {
        SlotReturn slot{this};
        co_await requestTask(settings_.host, stats_, config_, net_);
    }

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_{io_.get_executor()};
    resolver::NetContext net_{io_};
    int64_t freeSlots_;
    bool stopOffered_ = false;
    bool stopped_ = false;
    const Settings& settings_;
    const resolver::SystemConfig& config_;
    std::latch& stopTaken_;
    RunStats stats_;
    std::minstd_rand random_;
    std::thread thread_;
};

// Sockets are the requests' only large need for descriptors; the soft limit
// goes up to the hard one so that thousands of slots do not run out.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int64_t availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

// The run length as an absolute time on the monotonic clock. A length whose
// nanoseconds do not fit 64 bits is as good as endless and is held at the
// largest time that does, rather than wrapping around into the past.
timespec runDeadline(int64_t seconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds <= 0) return now;
    constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    int64_t length = std::min(seconds, maxSeconds);
    if (now.tv_sec > std::numeric_limits<time_t>::max() - length) now.tv_sec = std::numeric_limits<time_t>::max();
    else now.tv_sec += length;
    return now;
}

void sleepUntil(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parseSettings(argc, argv);
    raiseOpenFileLimit();
    const resolver::SystemConfig config = resolver::loadSystemConfig();

    // With no slots (zero or fewer) no request can start: the run still
    // lasts its length and reports that nothing happened.
    const int64_t slots = std::max<int64_t>(settings.connections, 0);
    const int64_t threads =
        loopThreads(availableCores(), slots, resolver::lookupSendsQueries(settings.host, config));
    std::latch stopTaken(threads);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int64_t i = 0; i < threads; ++i) {
        int64_t share = slots / threads + (i < slots % threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(share, settings, config, stopTaken));
    }

    // The run timer starts before the first request does.
    const timespec deadline = runDeadline(settings.duration);
    for (auto& worker : workers) worker->start();
    sleepUntil(deadline);
    for (auto& worker : workers) worker->offerStop();
    stopTaken.wait();

    StatsSnapshot total;
    for (const auto& worker : workers) total.merge(worker->snapshot());
    printReport(total);
    // Requests still in flight are not waited for.
    _exit(0);
}

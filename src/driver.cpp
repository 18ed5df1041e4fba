#include "driver.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "output.hpp"
#include "plan.hpp"
#include "request.hpp"
#include "resolver/loop.hpp"
#include "resolver/resolver.hpp"
#include "resolver/transport.hpp"

namespace {

// Sleeps until `deadline` on the monotonic clock, until `failed` (an
// eventfd) is written, or until a signal's number comes on `interrupts`
// (an eventfd whose count is that number, -1 for none), whichever comes
// first; the signal's number, or 0.
int sleepUntil(const timespec& deadline, int failed, int interrupts) {
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec when{};
    when.it_value = deadline;
    if (timer < 0 || timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        // Without a timer (no descriptor left), the run still ends on time.
        if (timer >= 0) ::close(timer);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return 0;
    }
    pollfd waits[3] = {{timer, POLLIN, 0}, {failed, POLLIN, 0}, {interrupts, POLLIN, 0}};
    while (::poll(waits, 3, -1) <= 0) {
    }
    ::close(timer);
    if (!(waits[2].revents & POLLIN)) return 0;
    uint64_t signal = 0;
    if (::read(interrupts, &signal, sizeof signal) != static_cast<ssize_t>(sizeof signal)) return 0;
    return static_cast<int>(signal);
}

// Signals are the main thread's to take: a loop thread never runs their
// handler in the middle of a turn.
void blockInterrupts() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
}

bool passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

// A length whose nanoseconds do not fit 64 bits is as good as endless and
// is held at the largest time that does, rather than wrapping around into
// the past.
timespec runDeadline(int64_t seconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds <= 0) return now;
    constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    int64_t length = std::min(seconds, maxSeconds);
    if (now.tv_sec > std::numeric_limits<time_t>::max() - length)
        now.tv_sec = std::numeric_limits<time_t>::max();
    else
        now.tv_sec += length;
    return now;
}

// One event-loop thread with its share of the slots, aligned so that no
// two threads' hot state share a cache line. Each turn of its loop starts
// a request in every free slot; when a slot and the stop are both there it
// picks one at random, as neither has priority.
class alignas(64) Worker {
public:
    Worker(int64_t slots, int64_t limit, bool detailed, const std::string& host, const RequestTask& request,
           std::latch& stopTaken, std::latch& loopsReady, resolver::Transport transport, int failedFd)
        // Blocking: a ring's read of it waits in the kernel; the poller
        // reads it only when it has a count.
        : wakeFd_(eventfd(0, EFD_CLOEXEC)),
          failedFd_(failedFd),
          transport_(transport),
          loopsReady_(loopsReady),
          slots_(slots),
          freeSlots_(slots),
          host_(host),
          request_(request),
          stopTaken_(stopTaken),
          outOfMemoryLine_(resolver::lookupError(host, nullptr, "cannot allocate memory") + "\n"),
          stats_(limit, detailed),
          random_(std::random_device{}()) {}

    // The thread is joined on every way out: after its requests in flight
    // have ended, its loop ends.
    ~Worker() {
        if (thread_.joinable()) {
            draining_.store(true, std::memory_order_relaxed);
            wake();
            thread_.join();
        }
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    // The series of a record count their seconds from `epoch`. False, with
    // the reason in `why`, where no thread can be had (memory, a process
    // limit): standIn() then takes the thread's part in the run's start and
    // stop.
    bool start(std::chrono::steady_clock::time_point epoch, std::string& why) {
        stats_.setEpoch(epoch);
        try {
            thread_ = std::thread([this] { runLoop(); });
            return true;
        } catch (const std::system_error& e) {
            why = e.code().message();
            return false;
        }
    }
    void standIn() {
        loopsReady_.count_down();
        stopTaken_.count_down();
    }
    // Its share of the slots, changed only before any loop has begun: a
    // thread reads it first after the loops' start, which comes later.
    int64_t slots() const { return slots_; }
    void setSlots(int64_t slots) {
        slots_ = slots;
        freeSlots_ = slots;
    }

    // Called from the timer thread: the stop is on offer from now on.
    void offerStop() {
        stopOffered_.store(true, std::memory_order_relaxed);
        wake();
    }

    StatsSnapshot snapshot() const { return stats_.snapshot(); }
    // With its detail folded into `detail` at the same moment.
    StatsSnapshot snapshot(RunDetail& detail) const { return stats_.snapshot(detail); }
    // What the thread's queries came to until it took the stop, when a
    // record is kept: read once the stop is taken.
    const resolver::QueryTally& queriesAtStop() const { return queriesAtStop_; }

    // Read once the stop is taken: what was in flight then, the loop
    // thread's CPU time until then, and its backend's name.
    int64_t inFlightAtStop() const { return inFlightAtStop_; }
    double cpuSeconds() const { return cpuSeconds_; }
    const char* backendName() const { return backendName_; }

    // The requests in flight on average (time-weighted) from this thread's
    // first start until it took the stop: read once the stop is taken.
    double meanInFlight() const {
        const double seconds = std::chrono::duration<double>(lastCount_ - firstCount_).count();
        return seconds > 0 ? inFlightSeconds_ / seconds : 0;
    }

    // Why this thread could not run its share, if it could not.
    std::string failure() const {
        std::lock_guard guard(failureLock_);
        return failure_;
    }

private:
    // A backend belongs to the thread that made it, so it is made here;
    // where a ring cannot be (the probe at start said it could), this
    // thread uses the epoll poller. No request starts before every thread
    // has its loop: requests of one thread could otherwise take the
    // descriptors another thread's backend needs.
    void runLoop() {
        blockInterrupts();
        resolver::prepareFramePool();
        std::string reason = wakeFd_ < 0 ? std::string("eventfd: ") + std::strerror(errno) : "";
        std::unique_ptr<resolver::Backend> backend;
        if (wakeFd_ >= 0) backend = resolver::makeBackend(transport_, wakeFd_, reason);
        if (!backend) {
            // Only when the process is out of descriptors or memory before
            // its first request: there is no run to report.
            fail(reason);
            loopsReady_.arrive_and_wait();
            return;
        }
        backendName_ = backend->name();
        // Wire times need the kernel's receive stamps, which cost a system
        // call per socket: only for a record.
        if (stats_.detailed()) backend->stampDatagrams();
        resolver::Loop loop(std::move(backend));
        net_ = &loop.net();
        if (stats_.detailed()) net_->setTally(&queries_);
        loopsReady_.arrive_and_wait();
        const int failed = loop.run([this] { return drained(); }, [this] { return startRequests(); });
        if (failed < 0) fail(std::string("waiting for completions: ") + std::strerror(-failed));
        net_ = nullptr;
    }

    // The run cannot go on here: the main thread is told at once, and the
    // stop counts as taken, as no request of this thread will end.
    void fail(std::string reason) {
        {
            std::lock_guard guard(failureLock_);
            failure_ = std::move(reason);
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(failedFd_, &one, sizeof one);
        if (!stopped_) takeStop();
    }

    // The loop waits on its backend: what another thread asks of it comes
    // with a wake-up.
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }

    bool drained() const { return draining_.load(std::memory_order_relaxed) && freeSlots_ == slots_; }

    // What the run's end reads of this thread is final from here on.
    void takeStop() {
        stopped_ = true;
        inFlightAtStop_ = slots_ - freeSlots_;
        timespec cpu{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
            cpuSeconds_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
        if (stats_.detailed()) queriesAtStop_ = queries_;
        stopTaken_.count_down();
    }

    // Each turn starts a request in every slot that was free when it
    // began, however many: the server is asked at the concurrency asked
    // for, also when the loop is short of CPU. Requests that end at once
    // (a literal address, a socket that cannot be had) leave nothing to
    // wait for, and starting them goes on for no longer than this, so that
    // the loop still reaps, expires and looks at the stop in between.
    static constexpr std::chrono::microseconds endedAtOnceTime{200};
    static constexpr int64_t endedAtOnceBetweenClockReads = 16;

    // True when free slots are left for the next turn.
    bool startRequests() {
        if (stopped_) return false;
        const auto began = std::chrono::steady_clock::now();
        countInFlight(began);
        const bool more = startSome(began + endedAtOnceTime);
        stats_.countStarts(began, startedThisTurn_);
        startedThisTurn_ = 0;
        inFlightSince_ = slots_ - freeSlots_;
        return more;
    }

    // What was in flight since the last turn's starts, until `now`: the
    // count stays as the starts left it while the loop sleeps, and the
    // reaps just before this turn are the only change it misses.
    void countInFlight(std::chrono::steady_clock::time_point now) {
        if (lastCount_ == std::chrono::steady_clock::time_point{}) firstCount_ = now;
        inFlightSeconds_ +=
            static_cast<double>(inFlightSince_) * std::chrono::duration<double>(now - lastCount_).count();
        lastCount_ = now;
    }

    // Starts, or takes the stop; when a slot and the stop are both there
    // it picks one at random.
    bool startSome(std::chrono::steady_clock::time_point until) {
        int64_t endedAtOnce = 0;
        for (int64_t startsLeft = freeSlots_; !stopped_;) {
            const bool slotFree = freeSlots_ > 0 && startsLeft > 0;
            const bool stopOffered = stopOffered_.load(std::memory_order_relaxed);
            if (!slotFree && !stopOffered) return freeSlots_ > 0;  // wait for a slot or the stop
            if (!slotFree || (stopOffered && (random_() & 1) != 0)) {
                takeStop();
                return false;
            }
            --startsLeft;
            const int64_t freeBefore = freeSlots_;
            startRequest();
            if (freeSlots_ < freeBefore) continue;  // in flight
            // Ended already: its slot may start again, within the time left.
            ++startsLeft;
            if (++endedAtOnce % endedAtOnceBetweenClockReads == 0 && std::chrono::steady_clock::now() > until)
                return true;
        }
        return false;
    }

    // A request whose memory cannot be had fails like any other request,
    // and its slot is tried again.
    void startRequest() {
        --freeSlots_;
        ++startedThisTurn_;
        try {
            resolver::startDetached(runRequest());
        } catch (const std::bad_alloc&) {
            countOutOfMemory();
            ++freeSlots_;
        }
    }

    // The slot goes back on every way out of the request, an exception
    // included, so a slot can never leak.
    struct SlotReturn {
        Worker* worker;
        ~SlotReturn() { ++worker->freeSlots_; }
    };

    resolver::Task<void> runRequest() {
        SlotReturn slot{this};
        std::exception_ptr thrown;
        bool outOfMemory = false;
        try {
            co_await request_(*net_, stats_);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        } catch (...) {
            thrown = std::current_exception();
        }
        if (outOfMemory)
            countOutOfMemory();
        else if (thrown)
            countThrown(thrown);
    }

    // Its line is made before the run, so that writing it needs no memory.
    void countOutOfMemory() {
        writeAll(1, outOfMemoryLine_);
        stats_.record(0, true);
    }

    // A request that throws is a failed request like any other: its line
    // is written and it is counted. Its time is not known here (reading
    // the clock for every request only to be ready for this would slow
    // them all), so it counts as 0.
    void countThrown(std::exception_ptr thrown) {
        try {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            writeAll(1, resolver::lookupError(host_, nullptr, what) + "\n");
            stats_.record(0, true);
        } catch (const std::bad_alloc&) {
            countOutOfMemory();
        }
    }

    const int wakeFd_;
    const int failedFd_;
    const resolver::Transport transport_;
    std::latch& loopsReady_;
    resolver::NetContext* net_ = nullptr;  // the loop thread's, while it runs
    int64_t slots_;
    int64_t freeSlots_;
    std::atomic<bool> stopOffered_{false};
    std::atomic<bool> draining_{false};
    bool stopped_ = false;
    const std::string& host_;
    const RequestTask& request_;
    std::latch& stopTaken_;
    const std::string outOfMemoryLine_;
    mutable std::mutex failureLock_;
    std::string failure_;
    double inFlightSeconds_ = 0;
    int64_t inFlightAtStop_ = 0;
    double cpuSeconds_ = 0;
    const char* backendName_ = "";
    int64_t inFlightSince_ = 0;
    int64_t startedThisTurn_ = 0;
    resolver::QueryTally queries_;        // the loop thread's, while it runs
    resolver::QueryTally queriesAtStop_;  // a copy made as it takes the stop
    std::chrono::steady_clock::time_point firstCount_{};
    std::chrono::steady_clock::time_point lastCount_{};
    RunStats stats_;
    std::minstd_rand random_;
    std::thread thread_;
};

Load::Load(int64_t slots, int64_t threads, int64_t limit, std::string_view host, RequestTask request,
           resolver::Transport transport, bool detailed)
    : host_(host),
      request_(std::move(request)),
      stopTaken_(std::max<int64_t>(threads, 0)),
      loopsReady_(std::max<int64_t>(threads, 0)),
      failedFd_(eventfd(0, EFD_CLOEXEC)),
      // Address space only: the pages are never touched.
      endOfRunReserve_(new (std::nothrow) char[endOfRunReserveBytes]) {
    slots = std::max<int64_t>(slots, 0);
    for (int64_t i = 0; i < threads; ++i) {
        int64_t share = slots / threads + (i < slots % threads ? 1 : 0);
        workers_.push_back(std::make_unique<Worker>(share, limit, detailed, host_, request_, stopTaken_, loopsReady_,
                                                    transport, failedFd_));
    }
}

Load::~Load() {
    workers_.clear();
    if (failedFd_ >= 0) ::close(failedFd_);
}

StatsSnapshot Load::run(const timespec& deadline, int interrupts) {
    const auto epoch = std::chrono::steady_clock::now();
    // A run whose length is already over (-d 0) offers its stop before any
    // loop turns, so that only a handful of requests start.
    if (passed(deadline))
        for (auto& worker : workers_) worker->offerStop();
    startWorkers(epoch);
    loopsReady_.wait();
    if (!anyFailure()) interruptedBy_ = sleepUntil(deadline, failedFd_, interrupts);
    for (auto& worker : workers_) worker->offerStop();
    stopTaken_.wait();
    endOfRunReserve_.reset();
    StatsSnapshot total;
    meanInFlight_ = 0;
    detail_ = RunDetail{};
    for (const auto& worker : workers_) {
        total.merge(gather(*worker));
        meanInFlight_ += worker->meanInFlight();
        if (failure_.empty()) failure_ = worker->failure();
    }
    return total;
}

// Every thread that can be had; the slots of those that cannot go to
// those that could, before any loop begins. Only where none could is the
// run a failure.
void Load::startWorkers(std::chrono::steady_clock::time_point epoch) {
    std::string why;
    int64_t slots = 0;
    std::vector<std::unique_ptr<Worker>> started, unstarted;
    for (auto& worker : workers_) {
        slots += worker->slots();
        (worker->start(epoch, why) ? started : unstarted).push_back(std::move(worker));
    }
    workers_ = std::move(started);
    if (unstarted.empty()) return;
    if (workers_.empty()) {
        failure_ = "cannot start a loop thread: " + why;
    } else {
        const auto threads = static_cast<int64_t>(workers_.size());
        for (int64_t i = 0; i < threads; ++i)
            workers_[static_cast<size_t>(i)]->setSlots(slots / threads + (i < slots % threads ? 1 : 0));
        warning_ = "only " + std::to_string(threads) + " of " + std::to_string(threads + std::ssize(unstarted)) +
                   " loop threads could be started (" + why + "); the slots were spread over them";
    }
    for (auto& worker : unstarted) worker->standIn();
}

// A thread's statistics, and its detail folded into the run's. Where
// memory for the detail cannot be had, the detail is given up whole and
// the statistics stand.
StatsSnapshot Load::gather(const Worker& worker) {
    if (detailLost_) return worker.snapshot();
    try {
        const StatsSnapshot stats = worker.snapshot(detail_);
        if (detail_.queries.merge(worker.queriesAtStop())) return stats;
    } catch (const std::bad_alloc&) {
    }
    detailLost_ = true;
    detail_ = RunDetail{};
    return worker.snapshot();
}

int64_t Load::inFlightAtStop() const {
    int64_t total = 0;
    for (const auto& worker : workers_) total += worker->inFlightAtStop();
    return total;
}

double Load::loopCpuSeconds() const {
    double total = 0;
    for (const auto& worker : workers_) total += worker->cpuSeconds();
    return total;
}

std::string Load::transport() const {
    std::string names;
    for (const auto& worker : workers_) {
        const std::string name = worker->backendName();
        if (!name.empty() && names.find(name) == std::string::npos) names += (names.empty() ? "" : " and ") + name;
    }
    return names;
}

StatsSnapshot Load::current() const {
    StatsSnapshot total;
    for (const auto& worker : workers_) total.merge(worker->snapshot());
    return total;
}

bool Load::anyFailure() const {
    return !failure_.empty() ||
           std::any_of(workers_.begin(), workers_.end(), [](const auto& worker) { return !worker->failure().empty(); });
}

std::unique_ptr<Load> makeLoad(const Settings& settings, const resolver::SystemConfig& config,
                               resolver::Transport transport, bool detailed) {
    // With no slots (zero or fewer) no request can start: the run still
    // lasts its length and reports that nothing happened.
    const int64_t slots = std::max<int64_t>(settings.connections, 0);
    const bool sendsQueries = resolver::lookupSendsQueries(settings.host, config);
    const int64_t threads = loopThreads(availableCpus(), slots, sendsQueries);
    // Lookups that never leave the process have nothing to transport.
    if (!sendsQueries) transport = resolver::Transport::epoll;
    const std::string_view host = settings.host;
    return std::make_unique<Load>(
        slots, threads, settings.limit, host,
        [host, &config](resolver::NetContext& net, RunStats& stats) { return requestTask(host, stats, config, net); },
        transport, detailed);
}

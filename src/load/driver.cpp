#include "load/driver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <string_view>

#include "load/cpu_time.hpp"
#include "load/request.hpp"
#include "plan.hpp"
#include "resolver/local.hpp"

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

timespec runDeadlineAfter(std::chrono::nanoseconds length) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const int64_t nanos = std::max<int64_t>(length.count(), 0) + at.tv_nsec;
    at.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
    at.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    return at;
}

PolicyMaker closedLoopOf(std::string name, resolver::Flavour flavour) {
    return [name = std::move(name), flavour] { return std::make_unique<ClosedLoop>(name, flavour); };
}

Load::Load(LoadOptions options, const PolicyMaker& policy, RequestTask request)
    : serverNames_(std::move(options.serverNames)),
      stopTaken_(std::max<int64_t>(options.threads, 0)),
      loopsReady_(std::max<int64_t>(options.threads, 0)),
      failedFd_(eventfd(0, EFD_CLOEXEC)),
      drainedFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      share_{std::move(request),   options.transport,
             options.ringFeatures, options.limit,
             options.detailed,     loopsReady_,
             stopTaken_,           failedFd_.get(),
             drainedFd_.get(),     std::max<int64_t>(options.threads, 1)},
      // Address space only: the pages are never touched.
      endOfRunReserve_(new (std::nothrow) char[endOfRunReserveBytes]) {
    const int64_t slots = std::max<int64_t>(options.slots, 0);
    for (int64_t i = 0; i < options.threads; ++i)
        workers_.push_back(std::make_unique<Worker>(threadShare(slots, options.threads, i), policy(), share_));
}

StatsSnapshot Load::run(const timespec& deadline, int interrupts, std::chrono::nanoseconds drainLength) {
    const auto epoch = std::chrono::steady_clock::now();
    const std::optional<CpuTimes> cpuBefore = machineCpuTimes();
    // A run whose length is already over (-d 0) offers its stop before any
    // loop turns, so that only a handful of requests start.
    if (passed(deadline))
        for (auto& worker : workers_) worker->offerStop();
    startWorkers(epoch);
    loopsReady_.wait();
    running_.store(true, std::memory_order_release);
    if (!anyFailure()) interruptedBy_ = sleepUntil(deadline, failedFd_.get(), interrupts);
    if (!anyFailure() && interruptedBy_ == 0 && drainLength.count() > 0)
        interruptedBy_ = drain(drainLength, interrupts);
    for (auto& worker : workers_) worker->offerStop();
    stopTaken_.wait();
    if (const std::optional<CpuTimes> cpuAfter = machineCpuTimes(); cpuBefore && cpuAfter)
        steal_ = stealShare(*cpuBefore, *cpuAfter);
    endOfRunReserve_.reset();
    StatsSnapshot total;
    meanInFlight_ = 0;
    heldByUnfinished_ = 0;
    detail_ = RunDetail{};
    for (const auto& worker : workers_) {
        total.merge(gather(*worker));
        meanInFlight_ += worker->meanInFlight();
        heldByUnfinished_ += worker->heldByUnfinished();
        if (failure_.empty()) failure_ = worker->failure();
    }
    return total;
}

// Holds every thread's starts and waits until none has a request in
// flight, `length` has passed, a thread failed or a signal came; the
// signal's number, or 0.
int Load::drain(std::chrono::nanoseconds length, int interrupts) {
    for (auto& worker : workers_) worker->holdStarts();
    const timespec until = runDeadlineAfter(length);
    uint64_t drained = 0;
    while (drained < workers_.size() && !passed(until)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t leftMillis = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1'000'000 + 1;
        pollfd waits[3] = {{drainedFd_.get(), POLLIN, 0}, {failedFd_.get(), POLLIN, 0}, {interrupts, POLLIN, 0}};
        if (::poll(waits, 3, static_cast<int>(std::clamp<int64_t>(leftMillis, 0, INT32_MAX))) < 0) continue;
        if (waits[2].revents & POLLIN) {
            uint64_t signal = 0;
            if (::read(interrupts, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal))
                return static_cast<int>(signal);
        }
        if (waits[1].revents & POLLIN) return 0;
        uint64_t count = 0;
        if ((waits[0].revents & POLLIN) && ::read(drainedFd_.get(), &count, sizeof count) == sizeof count)
            drained += count;
    }
    return 0;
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
            workers_[static_cast<size_t>(i)]->reshare(threadShare(slots, threads, i), i, threads);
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
        if (detail_.mergeQueries(worker.queriesAtStop(), serverNames_)) return stats;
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

double Load::loopWaitSeconds() const {
    double total = 0;
    for (const auto& worker : workers_) total += worker->waitSeconds();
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

std::string Load::transportFeatures() const {
    unsigned common = resolver::allRingFeatures;
    bool anyHas = false;
    for (const auto& worker : workers_) {
        if (const std::optional<unsigned> features = worker->backendFeatures()) {
            common &= *features;
            anyHas = true;
        }
    }
    return anyHas ? resolver::ringFeatureNames(common) : "";
}

StatsSnapshot Load::current() const {
    StatsSnapshot total;
    if (!running()) return total;
    for (const auto& worker : workers_) total.merge(worker->snapshot());
    return total;
}

StatsSnapshot Load::current(RunDetail& detail) const {
    StatsSnapshot total;
    if (!running()) return total;
    for (const auto& worker : workers_) {
        total.merge(worker->snapshot(detail));
        detail.mergeQueries(worker->queriesSoFar(), serverNames_);
    }
    return total;
}

SecondCounts Load::second(size_t index) const {
    SecondCounts total;
    if (!running()) return total;
    for (const auto& worker : workers_) total.merge(worker->second(index));
    return total;
}

bool Load::anyFailure() const {
    return !failure_.empty() ||
           std::any_of(workers_.begin(), workers_.end(), [](const auto& worker) { return !worker->failure().empty(); });
}

std::vector<std::string> serverNamesOf(const resolver::SystemConfig& config) {
    std::vector<std::string> names;
    for (const resolver::NameServer& server : config.resolv.servers) names.push_back(server.text);
    return names;
}

std::unique_ptr<Load> makeLoad(const ProgramLoad& asked, const resolver::SystemConfig& config) {
    LoadOptions options;
    options.slots = std::max<int64_t>(asked.slots, 0);
    const bool sendsQueries = resolver::lookupSendsQueries(asked.host, config, asked.flavour);
    options.threads = loopThreads(asked.cpus, options.slots, sendsQueries);
    options.limit = asked.limit;
    // Lookups that never leave the process have nothing to transport.
    options.transport = sendsQueries ? asked.transport.transport : resolver::Transport::epoll;
    options.ringFeatures = asked.transport.ringFeatures;
    options.detailed = asked.detailed;
    options.serverNames = serverNamesOf(config);
    return std::make_unique<Load>(
        std::move(options), closedLoopOf(asked.host, asked.flavour),
        [&config, lines = asked.lines](const Order& order, resolver::NetContext& net, RunStats& stats) {
            return requestTask(order, stats, config, net, lines);
        });
}

#include "driver.hpp"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "output.hpp"
#include "plan.hpp"
#include "request.hpp"
#include "resolver/resolver.hpp"
#include "resolver/poller.hpp"
#include "resolver/ring.hpp"

namespace {

void sleepUntil(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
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
// two threads' hot state share a cache line. Its dispatcher runs
// whenever a slot comes back or the stop is offered: while a slot is free it
// starts a request; when a slot and the stop are both there it picks one at
// random, as neither has priority.
class alignas(64) Worker {
public:
    Worker(int64_t slots, int64_t limit, const std::string& host, const RequestTask& request, std::latch& stopTaken,
           std::latch& loopsReady, resolver::Transport transport)
        // Blocking: a ring's read of it waits in the kernel; the poller
        // reads it only when it has a count.
        : wakeFd_(eventfd(0, EFD_CLOEXEC)),
          transport_(transport),
          loopsReady_(loopsReady),
          slots_(slots),
          freeSlots_(slots),
          host_(host),
          request_(request),
          stopTaken_(stopTaken),
          outOfMemoryLine_(resolver::lookupError(host, nullptr, "cannot allocate memory") + "\n"),
          stats_(limit),
          random_(std::random_device{}()) {}

    // The thread is joined on every way out: after its requests in flight
    // have ended, the loop is stopped from inside.
    ~Worker() {
        if (thread_.joinable()) {
            asio::post(io_, [this] {
                draining_ = true;
                stopIfDrained();
            });
            wake();
            thread_.join();
        }
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    void start() {
        asio::post(io_, [this] { dispatch(); });
        thread_ = std::thread([this] { runLoop(); });
    }

    // Called from the timer thread: the stop is on offer from now on.
    void offerStop() {
        // Seen at once by the next dispatch, which runs whenever a request
        // ends, without waiting behind the handlers queued before it; the
        // handler is for a loop whose requests are all still waiting.
        stopOffered_.store(true, std::memory_order_relaxed);
        asio::post(io_, [this] { dispatch(); });
        wake();
    }

    StatsSnapshot snapshot() const { return stats_.snapshot(); }

private:
    // A ring belongs to the thread that made it, so it is made here; where
    // it cannot be (the probe at start said it could), this thread uses
    // the epoll poller. No request starts before every thread has its loop:
    // requests of one thread could otherwise take the descriptors another
    // thread's ring needs.
    void runLoop() {
        std::string reason = wakeFd_ < 0 ? std::string("eventfd: ") + std::strerror(errno) : "";
        std::unique_ptr<resolver::Ring> ring;
        std::unique_ptr<resolver::Poller> poller;
        if (wakeFd_ >= 0 && transport_ == resolver::Transport::ioUring) ring = resolver::Ring::create(wakeFd_, reason);
        if (wakeFd_ >= 0 && !ring) poller = resolver::Poller::create(wakeFd_, reason);
        if (!ring && !poller) {
            // Only when the process is out of descriptors or memory before
            // its first request: there is no run to report.
            writeAll(2, "resolvload: " + reason + "\n");
            _exit(1);
        }
        std::optional<resolver::NetContext> net;
        if (ring)
            net.emplace(io_, *ring);
        else
            net.emplace(io_, *poller);
        net_ = &*net;
        loopsReady_.arrive_and_wait();
        net->run([this] { return newTurn(); });
        net_ = nullptr;
    }

    // The loop waits on its transport, not on the queue of posted
    // handlers: what another thread posts comes with a wake-up.
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }

    // Requests start in batches of at most this many per turn of the loop,
    // so that however many slots come free at once (or fail at once), the
    // loop goes on looking at its sockets and at the stop in between.
    static constexpr int64_t startsPerTurn = 256;

    // Called once a turn of the loop, before it waits: a new batch of
    // starts. True when it queued some, which the loop must run first.
    bool newTurn() {
        startsLeft_ = startsPerTurn;
        dispatch();
        return startsLeft_ < startsPerTurn;
    }

    // A slot counts as free when it is free and this turn's batch has room.
    void dispatch() {
        while (!stopped_) {
            bool slotFree = freeSlots_ > 0 && startsLeft_ > 0;
            const bool stopOffered = stopOffered_.load(std::memory_order_relaxed);
            if (!slotFree && !stopOffered) return;  // wait for a slot or the stop
            bool takeSlot = slotFree && (!stopOffered || (random_() & 1) == 0);
            if (!takeSlot) {
                stopped_ = true;
                stopTaken_.count_down();
                return;
            }
            --freeSlots_;
            --startsLeft_;
            // The task is queued, not run here: the dispatcher goes on at
            // once, and a request that ends without waiting (a literal
            // address) cannot recurse into the dispatcher.
            try {
                asio::post(io_, [this, stopOffered] { startRequest(stopOffered); });
            } catch (const std::bad_alloc&) {
                countOutOfMemory();
                ++freeSlots_;  // tried again in a later batch
            }
        }
    }

    void startRequest(bool chosenWithStopOffered) {
        // Chosen before the stop was offered, or come after it was taken:
        // the slot goes back, and the dispatcher chooses between it and the
        // stop now, so the stop never waits behind a batch of starts.
        if (stopped_ || (!chosenWithStopOffered && stopOffered_.load(std::memory_order_relaxed))) {
            ++startsLeft_;
            returnSlot();
            return;
        }
        // A request whose memory cannot be had fails like any other
        // request, and its slot comes back.
        try {
            asio::co_spawn(io_, runRequest(), asio::detached);
        } catch (const std::bad_alloc&) {
            countOutOfMemory();
            returnSlot();
        }
    }

    void returnSlot() {
        ++freeSlots_;
        dispatch();
        stopIfDrained();
    }

    void stopIfDrained() {
        if (draining_ && freeSlots_ == slots_) io_.stop();
    }

    // The slot goes back on every way out of the request, an exception
    // included, so a slot can never leak.
    struct SlotReturn {
        Worker* worker;
        ~SlotReturn() { worker->returnSlot(); }
    };

    asio::awaitable<void> runRequest() {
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
    const resolver::Transport transport_;
    std::latch& loopsReady_;
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning_{io_.get_executor()};
    resolver::NetContext* net_ = nullptr;  // the loop thread's, while it runs
    const int64_t slots_;
    int64_t freeSlots_;
    int64_t startsLeft_ = startsPerTurn;
    std::atomic<bool> stopOffered_{false};
    bool stopped_ = false;
    bool draining_ = false;
    const std::string& host_;
    const RequestTask& request_;
    std::latch& stopTaken_;
    const std::string outOfMemoryLine_;
    RunStats stats_;
    std::minstd_rand random_;
    std::thread thread_;
};

Load::Load(int64_t slots, int64_t threads, int64_t limit, std::string_view host, RequestTask request,
           resolver::Transport transport)
    : host_(host),
      request_(std::move(request)),
      stopTaken_(std::max<int64_t>(threads, 0)),
      loopsReady_(std::max<int64_t>(threads, 0)) {
    slots = std::max<int64_t>(slots, 0);
    for (int64_t i = 0; i < threads; ++i) {
        int64_t share = slots / threads + (i < slots % threads ? 1 : 0);
        workers_.push_back(std::make_unique<Worker>(share, limit, host_, request_, stopTaken_, loopsReady_, transport));
    }
}

Load::~Load() = default;

StatsSnapshot Load::run(const timespec& deadline) {
    for (auto& worker : workers_) worker->start();
    sleepUntil(deadline);
    for (auto& worker : workers_) worker->offerStop();
    stopTaken_.wait();
    StatsSnapshot total;
    for (const auto& worker : workers_) total.merge(worker->snapshot());
    return total;
}

std::unique_ptr<Load> makeLoad(const Settings& settings, const resolver::SystemConfig& config,
                               resolver::Transport transport) {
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
        transport);
}

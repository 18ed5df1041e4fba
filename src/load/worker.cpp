#include "load/worker.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "load/cpu_time.hpp"
#include "output.hpp"
#include "quoted.hpp"
#include "resolver/loop.hpp"
#include "resolver/resolver.hpp"

namespace {

// Signals are the main thread's to take: a loop thread never runs their
// handler in the middle of a turn.
void blockInterrupts() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
}

// Requests that end at once (a literal address, a socket that cannot be
// had) leave nothing to wait for; starting them goes on for no longer than
// this, so that the loop still reaps, expires and looks at the stop in
// between.
constexpr std::chrono::microseconds endedAtOnceTime{200};

// The longest part of a name an out-of-memory line shows, and the room
// made for the line: a name shown quoted takes at most four bytes a byte.
constexpr size_t outOfMemoryNameBytes = 1000;
constexpr size_t outOfMemoryLineRoom = 4 * outOfMemoryNameBytes + 64;
constexpr std::string_view outOfMemoryReason = ": cannot allocate memory\n";

}  // namespace

Worker::Worker(int64_t slots, std::unique_ptr<StartPolicy> policy, const LoopShare& share)
    : share_(share),
      // Blocking: a ring's read of it waits in the kernel; the poller reads
      // it only when it has a count.
      wakeFd_(eventfd(0, EFD_CLOEXEC)),
      slots_(slots),
      freeSlots_(slots),
      policy_(std::move(policy)),
      stats_(share.limit, share.detailed),
      random_(std::random_device{}()) {
    outOfMemoryLine_.reserve(outOfMemoryLineRoom);
}

Worker::~Worker() {
    if (thread_.joinable()) {
        draining_.store(true, std::memory_order_relaxed);
        wake();
        thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool Worker::start(LoadClock::time_point epoch, std::string& why) {
    stats_.setEpoch(epoch);
    policy_->begin(epoch);
    try {
        thread_ = std::thread([this] { runLoop(); });
    } catch (const std::system_error& e) {
        why = e.code().message();
        return false;
    }
    setUp_.wait(0, std::memory_order_acquire);
    if (setUp_.load(std::memory_order_acquire) > 0) return true;
    thread_.join();
    why = setUpFailure_;
    return false;
}

void Worker::standIn() {
    share_.loopsReady.count_down();
    share_.stopTaken.count_down();
}

void Worker::reshare(int64_t slots, int64_t index, int64_t count) {
    slots_ = slots;
    freeSlots_ = slots;
    policy_->reshare(index, count);
}

void Worker::offerStop() {
    stopOffered_.store(true, std::memory_order_relaxed);
    wake();
}

void Worker::holdStarts() {
    startsHeld_.store(true, std::memory_order_relaxed);
    wake();
}

std::string Worker::failure() const {
    std::lock_guard guard(failureLock_);
    return failure_;
}

// A backend belongs to the thread that made it, so it is made here; where
// a ring cannot be (the probe at start said it could), this thread uses
// the epoll poller. No request starts before every thread has its loop:
// requests of one thread could otherwise take the descriptors another
// thread's backend needs.
void Worker::runLoop() {
    blockInterrupts();
    resolver::prepareFramePool();
    std::string reason = wakeFd_ < 0 ? std::string("eventfd: ") + std::strerror(errno) : "";
    std::unique_ptr<resolver::Backend> backend;
    if (wakeFd_ >= 0)
        backend = resolver::makeBackend(share_.transport, share_.ringFeatures, wakeFd_, reason, share_.loops);
    // Only when the process is out of descriptors or memory before any
    // request: this thread is then one that could not start, and the
    // others take its slots.
    if (!backend) setUpFailure_ = std::move(reason);
    setUp_.store(backend ? 1 : -1, std::memory_order_release);
    setUp_.notify_one();
    if (!backend) return;
    backendName_ = backend->name();
    backendFeatures_ = backend->features();
    // Wire times need the kernel's receive stamps, which cost a system call
    // per socket: only for a record.
    if (stats_.detailed()) backend->stampDatagrams();
    resolver::Loop loop(std::move(backend));
    net_ = &loop.net();
    if (stats_.detailed()) net_->setTally(&queries_);
    share_.loopsReady.arrive_and_wait();
    const int failed = loop.run([this] { return drained(); }, [this] { return startSome(); });
    if (failed < 0) fail(std::string("waiting for completions: ") + std::strerror(-failed));
    net_ = nullptr;
}

// The run cannot go on here: the main thread is told at once, and the stop
// counts as taken, as no request of this thread will end.
void Worker::fail(std::string reason) {
    {
        std::lock_guard guard(failureLock_);
        failure_ = std::move(reason);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(share_.failedFd, &one, sizeof one);
    if (!stopped_) takeStop();
}

// The loop waits on its backend: what another thread asks of it comes with
// a wake-up.
void Worker::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// What the run's end reads of this thread is final from here on.
void Worker::takeStop() {
    stopped_ = true;
    const auto now = LoadClock::now();
    inFlightAtStop_ = slots_ - freeSlots_;
    meanInFlight_ = inFlight_.meanUntil(now);
    heldByUnfinished_ = inFlight_.heldByUnfinished(now);
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
        cpuSeconds_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    waitSeconds_ = threadWaitSeconds();
    if (stats_.detailed()) queriesAtStop_ = queries_;
    share_.stopTaken.count_down();
}

// Starts what the policy orders into every slot that was free when this
// began, or takes the stop; when a slot and the stop are both there it
// picks one at random. When to be asked again at the latest: now (starts
// are left that could go at once), when the policy's next request falls
// due, or nothing (only a slot coming free brings one). The loop asks after
// every batch of completions too, so that a slot freed early in a long turn
// starts again before the turn ends; once the stop is taken, nothing starts.
std::optional<LoadClock::time_point> Worker::startSome() {
    std::optional<LoadClock::time_point> firstStart;
    std::optional<LoadClock::time_point> again;
    const bool held = startsHeld_.load(std::memory_order_relaxed);
    if (held && !saidDrained_ && freeSlots_ == slots_) {
        saidDrained_ = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(share_.drainedFd, &one, sizeof one);
    }
    for (int64_t startsLeft = held ? 0 : freeSlots_; !stopped_;) {
        const bool slotFree = freeSlots_ > 0 && startsLeft > 0;
        const bool stopOffered = stopOffered_.load(std::memory_order_relaxed);
        std::optional<Order> order;
        LoadClock::time_point now{};
        if (slotFree && !(stopOffered && (random_() & 1) != 0)) {
            now = LoadClock::now();
            order = policy_->next(now, slots_ - freeSlots_);
        }
        if (!order) {
            if (stopOffered) {
                takeStop();
                again.reset();
            } else if (held) {
                again.reset();  // only a completion or the stop brings anything
            } else if (slotFree) {
                again = policy_->nextDue();
            } else if (freeSlots_ > 0) {
                again = LoadClock::time_point{};  // freed while starting: at once
            } else {
                again = policy_->whenFull();
            }
            break;
        }
        if (!firstStart) firstStart = now;
        --startsLeft;
        const int64_t freeBefore = freeSlots_;
        startRequest(*order, now);
        if (freeSlots_ < freeBefore) continue;  // in flight
        // Ended already: its slot may start again, within the time left.
        ++startsLeft;
        if (now - *firstStart > endedAtOnceTime) {
            again = now;
            break;
        }
    }
    if (firstStart) {
        stats_.countStarts(*firstStart, std::exchange(startedThisTurn_, 0));
        if (stats_.detailed() && *firstStart >= nextPublish_) publishQueries(*firstStart);
    }
    return again;
}

// The queries so far, for live metrics: copied out once a second at most,
// so that a scrape never reads what the loop is writing.
void Worker::publishQueries(LoadClock::time_point now) {
    nextPublish_ = now + publishEvery;
    std::lock_guard guard(publishLock_);
    published_ = queries_;
}

resolver::QueryTally Worker::queriesSoFar() const {
    std::lock_guard guard(publishLock_);
    return published_;
}

// A request whose memory cannot be had fails like any other request, and
// its slot is tried again.
void Worker::startRequest(const Order& order, LoadClock::time_point started) {
    --freeSlots_;
    ++startedThisTurn_;
    inFlight_.started(started);
    try {
        runRequest(order, started);
    } catch (const std::bad_alloc&) {
        inFlight_.ended(started, started);
        countOutOfMemory(order);
        ++freeSlots_;
    }
}

// What went wrong is counted once the exception is gone, so that no
// request's counting holds one while memory is short: the C++ runtime's
// room for exceptions thrown then is small and shared by every thread.
// Every way out of the request comes to its end (nothing thrown leaves
// it), where its slot goes back, so a slot can never leak.
resolver::Detached Worker::runRequest(Order order, LoadClock::time_point started) {
    LoadClock::time_point end{};  // the lookup's end, once it returned
    std::exception_ptr thrown;
    bool outOfMemory = false;
    try {
        end = co_await share_.request(order, *net_, stats_);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (...) {
        thrown = std::current_exception();
    }
    if (outOfMemory)
        countOutOfMemory(order);
    else if (thrown)
        countThrown(order, thrown);
    inFlight_.ended(started, end != LoadClock::time_point{} ? end : LoadClock::now());
    ++freeSlots_;
}

// Written within the room made for it before the run, so that it needs no
// memory; where showing the name quoted would need some, the bytes a quote
// would show escaped are shown as '?'.
void Worker::countOutOfMemory(const Order& order) {
    const std::string_view name = order.name().substr(0, outOfMemoryNameBytes);
    outOfMemoryLine_.assign("lookup ");
    try {
        appendShown(outOfMemoryLine_, name);
    } catch (const std::bad_alloc&) {
        outOfMemoryLine_.assign("lookup ");
        for (char c : name) outOfMemoryLine_ += c > ' ' && c < 0x7f ? c : '?';
    }
    outOfMemoryLine_ += outOfMemoryReason;
    writeAll(1, outOfMemoryLine_);
    countFailure(order, outOfMemoryReason.substr(2, outOfMemoryReason.size() - 3));
}

// Counted as failed lookups are, in the order's stage and entry: their
// breakdowns ask for memory only where they can have it.
void Worker::countFailure(const Order& order, std::string_view reason) {
    LookupFacts facts;
    facts.failed = true;
    facts.reason = reason;
    facts.stage = order.stage;
    facts.entry = order.entry;
    stats_.recordLookup(facts, LoadClock::now());
}

// A request that throws is a failed request like any other: its line is
// written and it is counted. Its time is not known here (reading the clock
// for every request only to be ready for this would slow them all), so it
// counts as 0.
void Worker::countThrown(const Order& order, const std::exception_ptr& thrown) {
    try {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        writeAll(1, resolver::lookupError(order.name(), nullptr, what) + "\n");
        countFailure(order, what);
    } catch (const std::bad_alloc&) {
        countOutOfMemory(order);
    }
}

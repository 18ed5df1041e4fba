// The load driver in process, with requests of the test's own making: how
// many are in flight, whether every slot comes back, and the stop.
#include <gtest/gtest.h>

#include <coroutine>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "load/driver.hpp"
#include "load/request.hpp"
#include "resolver/deadline.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef RESOLVLOAD_SANITIZED
constexpr std::chrono::milliseconds slack{2000};
#else
constexpr std::chrono::milliseconds slack{0};
#endif

timespec in(std::chrono::milliseconds wait) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    long long nanos = at.tv_nsec + std::chrono::nanoseconds(wait).count();
    at.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
    at.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    return at;
}

// Each thread's loop runs over the transport RESOLVLOAD_TRANSPORT names;
// the suite runs once for each.
resolver::Transport transport() {
    auto wish = resolver::parseTransportWish(std::getenv("RESOLVLOAD_TRANSPORT"));
    return wish == resolver::TransportWish::ioUring ? resolver::Transport::ioUring : resolver::Transport::epoll;
}

// Waits `wait` on the loop thread's own deadlines, as an exchange waits.
// Suspends the request until `wait` has passed on its loop's deadlines.
struct Pause {
    resolver::NetContext& net;
    std::chrono::milliseconds wait;
    std::optional<resolver::DeadlineList::Entry> due;
    std::coroutine_handle<> waiting;

    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
        waiting = awaiting;
        due.emplace(
            net.deadlines(), wait, [](void* self) { static_cast<Pause*>(self)->waiting.resume(); }, this);
    }
    void await_resume() noexcept {}
};
Pause pause(resolver::NetContext& net, std::chrono::milliseconds wait) { return {net, wait, std::nullopt, {}}; }

// Requests that take `wait` each and keep count of themselves.
struct Counted {
    std::chrono::milliseconds wait;
    std::atomic<int64_t> inFlight{0};
    std::atomic<int64_t> most{0};
    std::atomic<int64_t> started{0};
    std::atomic<int64_t> ended{0};

    RequestTask task() {
        return [this](const Order&, resolver::NetContext& net, RunStats& stats) -> resolver::Task<Clock::time_point> {
            ++started;
            int64_t now = ++inFlight;
            for (int64_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            co_await pause(net, wait);
            stats.record(0);
            --inFlight;
            ++ended;
            co_return Clock::now();
        };
    }
};

// A load of the test's own requests under the closed loop over "h.test".
Load loadOf(int64_t slots, int64_t threads, RequestTask request) {
    return Load({.slots = slots, .threads = threads, .transport = transport()}, closedLoopOf("h.test"),
                std::move(request));
}

TEST(Driver, SlotsNeverExceedConnectionsAndEveryOneComesBack) {
    struct Case {
        int64_t slots, threads;
    };
    bool reused = true;
    for (const Case& c : std::vector<Case>{{1, 1}, {10, 3}, {7, 7}, {64, 4}}) {
        Counted requests{2ms};
        StatsSnapshot total;
        {
            Load load = loadOf(c.slots, c.threads, requests.task());
            total = load.run(in(200ms));
        }  // waits for the requests in flight
        EXPECT_LE(requests.most, c.slots) << c.slots;
        // More requests than slots: slots came back and started again.
        reused = reused && requests.started > c.slots;
        EXPECT_EQ(requests.inFlight, 0);
        EXPECT_EQ(requests.ended, requests.started);
        EXPECT_LE(total.count, requests.ended);
        EXPECT_GT(total.count, 0);
    }
    // 2 ms requests over 200 ms reuse every slot many times, unless this
    // machine gave the loop no time at all.
    if (!reused) GTEST_SKIP() << "no slot was started twice in 200 ms: the machine was too busy for the premise";
}

// A freed slot starts again in the same turn that reaped its request, on
// every thread, so what is in flight stays at the slots; the driver's exact
// time integral says so.
TEST(Driver, EverySlotStaysInFlight) {
    for (int64_t threads : {1, 3}) {
        Counted requests{5ms};
        Load load = loadOf(600, threads, requests.task());
        load.run(in(300ms));
        EXPECT_GT(load.meanInFlight(), 0.9 * 600) << threads;
        EXPECT_LE(load.meanInFlight(), 600.0 * (1 + 1e-9)) << threads;
    }
}

// The loop's own time is not time in flight: requests whose loop spends
// 1 ms on each after it ended (as a loop short of CPU spends it reaping
// and judging replies) keep fewer in flight than the slots, and the mean
// says so. Each waits 1 ms and 50 of them take 50 ms of the loop, so about
// half the slots wait for the loop; a wake-up late by as much as 50 ms
// still leaves a quarter of them waiting.
TEST(Driver, TheLoopsOwnTimeIsNotInFlight) {
    RequestTask busyAfter = [](const Order&, resolver::NetContext& net,
                               RunStats& stats) -> resolver::Task<Clock::time_point> {
        co_await pause(net, 1ms);
        const auto end = Clock::now();
        stats.record(0);
        while (Clock::now() - end < 1ms) {
        }
        co_return end;
    };
    Load load = loadOf(50, 1, busyAfter);
    const StatsSnapshot total = load.run(in(500ms));
    if (total.count < 2 * 50) GTEST_SKIP() << "fewer than two rounds of the slots in 500 ms: the machine was too busy";
    EXPECT_GT(load.meanInFlight(), 0);
    EXPECT_LT(load.meanInFlight(), 0.8 * 50);
}

TEST(Driver, TheStopIsTakenWhileRequestsStillWait) {
    Counted slow{400ms};
    auto start = Clock::now();
    {
        Load load = loadOf(20, 2, slow.task());
        StatsSnapshot total = load.run(in(50ms));
        EXPECT_LT(Clock::now() - start, 300ms + slack);
        EXPECT_EQ(total.count, 0);  // nothing had returned
        EXPECT_EQ(slow.started, 20);
    }
    EXPECT_EQ(slow.ended, 20);  // the end of the load waited for them
}

// After the run's length nothing starts, and the requests in flight are
// given the drain to end in: every one that ends in it is counted, those
// still out when it is over are in flight at the stop, and a signal ends
// the drain at once.
TEST(Driver, ADrainCountsTheRequestsInFlightUntilItEnds) {
    Counted slow{300ms};
    {
        Load load = loadOf(20, 2, slow.task());
        const auto start = Clock::now();
        const StatsSnapshot total = load.run(in(50ms), -1, 3s);
        EXPECT_LT(Clock::now() - start, 1500ms + slack);  // not the whole drain
        EXPECT_EQ(total.count, 20);
        EXPECT_EQ(slow.started, 20);  // none started in the drain
        EXPECT_EQ(load.inFlightAtStop(), 0);
        EXPECT_LT(load.heldByUnfinished(), 0.5);
    }
    Counted endless{1500ms};
    {
        Load load = loadOf(20, 2, endless.task());
        const auto start = Clock::now();
        const StatsSnapshot total = load.run(in(50ms), -1, 200ms);
        EXPECT_LT(Clock::now() - start, 1s + slack);
        EXPECT_EQ(total.count, 0);
        EXPECT_EQ(load.inFlightAtStop(), 20);
        // Every slot was held by a request the run never saw end.
        EXPECT_GT(load.heldByUnfinished(), 15);
    }
    FileDescriptor interrupts(eventfd(0, EFD_CLOEXEC));
    {
        Load load = loadOf(20, 2, endless.task());
        const auto start = Clock::now();
        std::thread signal([&] {
            std::this_thread::sleep_for(150ms);
            const uint64_t term = 15;
            [[maybe_unused]] ssize_t n = write(interrupts.get(), &term, sizeof term);
        });
        load.run(in(50ms), interrupts.get(), 30s);
        signal.join();
        EXPECT_LT(Clock::now() - start, 1s + slack);
        EXPECT_EQ(load.interruptedBy(), 15);
        EXPECT_EQ(load.inFlightAtStop(), 20);
    }
}

// What a lookup came to against what its workload expected of it.
TEST(Request, OutcomesAreJudgedAgainstWhatWasExpected) {
    using resolver::Fault;
    const resolver::LookupResult address{true};
    const resolver::LookupResult nxdomain{false, nullptr, {Fault::Kind::noSuchHost, 0}, true};
    const resolver::LookupResult nodata{false, nullptr, {Fault::Kind::noSuchHost, 0}, false};
    const resolver::LookupResult timeout{false, nullptr, {Fault::Kind::timeout, 0}};
    struct Case {
        const resolver::LookupResult& result;
        Expectation expect;
        bool failed, expected;
        std::string reason;
    };
    const Case cases[] = {
        {address, Expectation::address, false, false, ""},
        {timeout, Expectation::address, true, false, "i/o timeout"},
        {nxdomain, Expectation::nxdomain, false, true, "no such host"},
        {nodata, Expectation::nxdomain, true, false, "no data, where nxdomain was expected"},
        {timeout, Expectation::nxdomain, true, false, "i/o timeout"},
        {address, Expectation::nxdomain, true, false, "resolved, where nxdomain was expected"},
        {nodata, Expectation::nodata, false, true, "no such host"},
        {nxdomain, Expectation::nodata, true, false, "nxdomain, where nodata was expected"},
        {timeout, Expectation::failure, false, true, "i/o timeout"},
        {address, Expectation::failure, true, false, "resolved, where a failure was expected"},
        {address, Expectation::any, false, false, ""},
        {timeout, Expectation::any, false, true, "i/o timeout"},
    };
    for (const Case& c : cases) {
        const Judged judged = judgeOutcome(c.result, c.expect);
        EXPECT_EQ(judged.failed, c.failed) << c.reason;
        EXPECT_EQ(judged.expected, c.expected) << c.reason;
        EXPECT_EQ(judged.reason, c.reason);
    }
}

TEST(Driver, NoSlotsIsAnEmptyRunOfFullLength) {
    for (int64_t slots : {0, -5}) {
        Counted requests{1ms};
        auto start = Clock::now();
        Load load = loadOf(slots, 0, requests.task());
        StatsSnapshot total = load.run(in(100ms));
        EXPECT_GE(Clock::now() - start, 100ms);
        EXPECT_EQ(total, StatsSnapshot{});
        EXPECT_EQ(requests.started, 0);
    }
}

TEST(Driver, ARequestThatThrowsIsAFailureAndItsSlotComesBack) {
    struct Case {
        std::function<void()> raise;
        std::string line;
    };
    for (const Case& c :
         std::vector<Case>{{[] { throw std::runtime_error("out of luck"); }, "lookup h.test: out of luck\n"},
                           // Memory that cannot be had is a failed request, not the end of the run.
                           {[] { throw std::bad_alloc(); }, "lookup h.test: cannot allocate memory\n"}}) {
        std::atomic<int64_t> thrown{0};
        RequestTask throwing = [&](const Order&, resolver::NetContext&,
                                   RunStats&) -> resolver::Task<Clock::time_point> {
            ++thrown;
            c.raise();
            co_return Clock::now();
        };
        testing::internal::CaptureStdout();
        StatsSnapshot total;
        {
            Load load = loadOf(1, 1, throwing);
            total = load.run(in(30ms));
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_GT(total.count, 1);  // the one slot came back again and again
        EXPECT_EQ(total.errCount, total.count);
        EXPECT_GE(thrown, total.count);
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.line);
    }
}

// However many slots, and however fast requests end, the stop is taken on
// time and nothing grows with the slots: starts come in bounded batches,
// and batch follows batch, with one slot as with a hundred million.
TEST(Driver, RequestsThatEndAtOnceKeepStartingAndTheStopIsOnTime) {
    RequestTask instant = [](const Order& order, resolver::NetContext&,
                             RunStats& stats) -> resolver::Task<Clock::time_point> {
        stats.record(0);
        co_return order.due;
    };
    for (int64_t slots : {int64_t{1}, int64_t{100'000'000}}) {
        auto begin = Clock::now();
        StatsSnapshot total;
        {
            Load load = loadOf(slots, 2, instant);
            total = load.run(in(200ms));
            EXPECT_LT(Clock::now() - begin, 200ms + 500ms + slack) << slots;
        }
        EXPECT_GT(total.count, 10 * 256) << slots;  // many batches, not one or two
    }
}

TEST(Driver, RunLength) {
    timespec now = runDeadline(0);
    EXPECT_GE(runDeadline(-1).tv_sec, now.tv_sec);
    EXPECT_LE(runDeadline(-1).tv_sec, now.tv_sec + 1);
    EXPECT_GE(runDeadline(5).tv_sec, now.tv_sec + 5);
    // Beyond what nanoseconds can count: far away, never in the past.
    EXPECT_GT(runDeadline(std::numeric_limits<int64_t>::max()).tv_sec, now.tv_sec + 9'000'000'000LL);
}

}  // namespace

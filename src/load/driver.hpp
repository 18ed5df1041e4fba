#pragma once
// The load driver: the slots spread over event-loop threads (load/worker),
// each with its own share of the slots, its own start policy and its own
// statistics, sharing nothing else; the run timer; the stop handshake.
#include <time.h>

#include <atomic>
#include <chrono>

#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_descriptor.hpp"
#include "load/start_policy.hpp"
#include "load/worker.hpp"
#include "resolver/config.hpp"
#include "resolver/transport.hpp"
#include "stats.hpp"

class FirstFailureLines;

// The run length as an absolute time on the monotonic clock, held at the
// largest time there is when its nanoseconds do not fit 64 bits.
timespec runDeadline(int64_t seconds);
// The same for a length of less than a year given to the nanosecond.
timespec runDeadlineAfter(std::chrono::nanoseconds length);

// How a load is laid out: its slots (zero or fewer is none) spread evenly
// over `threads` event-loop threads, the limit at or over which its
// statistics count a request, the transport of every thread's exchanges
// and the ring features it may use, whether each thread keeps a RunDetail
// too, and the names of the servers its queries are tallied by, in the
// order of the resolver's configuration.
struct LoadOptions {
    int64_t slots = 0;
    int64_t threads = 0;
    int64_t limit = 0;
    resolver::Transport transport = resolver::Transport::epoll;
    unsigned ringFeatures = resolver::allRingFeatures;
    bool detailed = false;
    std::vector<std::string> serverNames;
};

// Makes each loop thread's own start policy.
using PolicyMaker = std::function<std::unique_ptr<StartPolicy>()>;
// The closed loop over one name, on every thread.
PolicyMaker closedLoopOf(std::string name, resolver::Flavour flavour = resolver::Flavour::glibc);

// A load of `slots` requests in flight at most. Each thread starts what
// its policy orders, running `request` for it, from the start of run()
// until the stop is taken.
class Load {
public:
    Load(LoadOptions options, const PolicyMaker& policy, RequestTask request);
    // Waits for the requests still in flight to end, each within its own
    // time limits, and joins every thread. A program that ends at once
    // after its report never comes here.
    ~Load() = default;
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // Starts every loop thread, sleeps until `deadline`, offers the stop to
    // every thread, waits until each has taken it, and returns the merged
    // statistics of the requests that returned by then. A thread that
    // cannot set up its loop, or whose loop fails, ends the run at once:
    // failure() then says why. A signal's number read from `interrupts` (an
    // eventfd whose count is that number, -1 for none) ends the run as the
    // deadline would: interruptedBy() then names it. A deadline already
    // past is offered as the stop before any loop turns. With a `drain`,
    // nothing starts after the deadline and the requests in flight are
    // given up to that long to end before the stop is offered (a signal
    // ends the drain at once).
    StatsSnapshot run(const timespec& deadline, int interrupts = -1,
                      std::chrono::nanoseconds drain = std::chrono::nanoseconds{0});
    int interruptedBy() const { return interruptedBy_; }
    const std::string& failure() const { return failure_; }
    // After run(): what the run could not have as planned but went on
    // without (fewer loop threads than planned), or "".
    const std::string& warning() const { return warning_; }
    // After run(): whether the detail had to be given up for want of
    // memory (detail() is then empty).
    bool detailLost() const { return detailLost_; }
    // After run(): the requests in flight on average over the run, summed
    // over the threads: each thread's exact time integral of its requests
    // from its first start to its stop, over that length; and the part of
    // it that was of requests still in flight at the stop.
    double meanInFlight() const { return meanInFlight_; }
    double heldByUnfinished() const { return heldByUnfinished_; }
    // From another thread while run() runs: the statistics of the requests
    // that have returned so far (with their detail folded into `detail`:
    // a copy, the servers' queries and wire times as of a second ago or
    // less; may throw std::bad_alloc), and of second `index` of the series
    // so far (with a detail kept); empty until every loop has begun.
    StatsSnapshot current() const;
    StatsSnapshot current(RunDetail& detail) const;
    SecondCounts second(size_t index) const;
    // Whether every loop has begun, and the threads stay as they are.
    bool running() const { return running_.load(std::memory_order_acquire); }
    // After run(): the threads' details merged, the requests in flight when
    // each took the stop, the loop threads' CPU time, the backends used.
    const RunDetail& detail() const { return detail_; }
    RunDetail takeDetail() { return std::move(detail_); }
    int64_t inFlightAtStop() const;
    double loopCpuSeconds() const;
    double loopWaitSeconds() const;
    // After run(): the host's steal over the run, a share of the machine's
    // CPU time.
    double steal() const { return steal_; }
    std::string transport() const;
    // The newer io_uring abilities every ring of the run used, by name.
    std::string transportFeatures() const;
    int64_t threads() const { return static_cast<int64_t>(workers_.size()); }

private:
    bool anyFailure() const;
    void startWorkers(std::chrono::steady_clock::time_point epoch);
    StatsSnapshot gather(const Worker& worker);
    int drain(std::chrono::nanoseconds length, int interrupts);

    const std::vector<std::string> serverNames_;
    std::latch stopTaken_;
    std::latch loopsReady_;
    FileDescriptor failedFd_;   // written by a thread whose loop cannot go on
    FileDescriptor drainedFd_;  // counts the threads whose held starts left nothing in flight
    LoopShare share_;
    std::string failure_;
    std::string warning_;
    double meanInFlight_ = 0;
    double heldByUnfinished_ = 0;
    double steal_ = 0;
    RunDetail detail_;
    bool detailLost_ = false;
    int interruptedBy_ = 0;
    std::atomic<bool> running_{false};  // workers_ stays as it is from here on
    // Memory held back until the stop is taken: where the requests in flight
    // took all there was, gathering the statistics, the report and the
    // record still find some. As large as a long run's record.
    static constexpr size_t endOfRunReserveBytes = size_t{8} << 20;
    std::unique_ptr<char[]> endOfRunReserve_;
    // Last, so that the threads are joined before anything above, which
    // they use, goes.
    std::vector<std::unique_ptr<Worker>> workers_;
};

// The names of `config`'s servers, in its order: those a load tallies its
// queries by.
std::vector<std::string> serverNamesOf(const resolver::SystemConfig& config);

// The program's load: `slots` slots over threads for `cpus` usable CPUs
// and this host, each request a timed lookup of `host` through `config`
// over `transport`, counted at or over `limit` ms. `config` must outlive
// the load.
struct ProgramLoad {
    std::string host;
    int64_t slots = 0;
    int64_t limit = 0;
    int64_t cpus = 1;
    resolver::TransportChoice transport;
    bool detailed = false;
    FirstFailureLines* lines = nullptr;                    // only the first error line of each reason, or every one
    resolver::Flavour flavour = resolver::Flavour::glibc;  // the library whose lookups are made
};
std::unique_ptr<Load> makeLoad(const ProgramLoad& asked, const resolver::SystemConfig& config);

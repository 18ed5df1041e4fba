#pragma once
// The load driver: the slots spread over event-loop threads, each thread
// with its own dispatcher, its own share of the slots and its own
// statistics, sharing nothing else; the run timer; the stop handshake.
#include <time.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/config.hpp"
#include "resolver/net.hpp"
#include "resolver/task.hpp"
#include "resolver/transport.hpp"
#include "settings.hpp"
#include "stats.hpp"

// The run length as an absolute time on the monotonic clock, held at the
// largest time there is when its nanoseconds do not fit 64 bits.
timespec runDeadline(int64_t seconds);

// One request as a slot runs it, on the loop thread that owns the slot.
using RequestTask = std::function<resolver::Task<void>(resolver::NetContext& net, RunStats& stats)>;

class Worker;

// A load of `slots` requests in flight at most, spread evenly over
// `threads` event-loop threads. Each slot runs `request` over and over,
// from the start of run() until the stop is taken.
class Load {
public:
    // `host` names the lookup in the error line of a request that threw;
    // the exchanges of every thread go over `transport`.
    // With `detailed`, each thread keeps a RunDetail too.
    Load(int64_t slots, int64_t threads, int64_t limit, std::string_view host, RequestTask request,
         resolver::Transport transport = resolver::Transport::epoll, bool detailed = false);
    // Waits for the requests still in flight to end, each within its own
    // time limits, and joins every thread. A program that ends at once
    // after its report never comes here.
    ~Load();
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // Starts every loop thread, sleeps until `deadline`, offers the stop to
    // every thread, waits until each has taken it, and returns the merged
    // statistics of the requests that returned by then. A thread that
    // cannot set up its loop, or whose loop fails, ends the run at once:
    // failure() then says why. A signal read from `interrupts` (a signalfd,
    // -1 for none) ends the run as the deadline would: interruptedBy()
    // then names it.
    StatsSnapshot run(const timespec& deadline, int interrupts = -1);
    int interruptedBy() const { return interruptedBy_; }
    const std::string& failure() const { return failure_; }
    // After run(): the requests that were in flight on average over the run
    // (time-weighted), against the slots asked for.
    double meanInFlight() const { return meanInFlight_; }
    // The statistics of the requests that have returned so far.
    StatsSnapshot current() const;
    // After run(): the threads' details merged, the requests in flight when
    // each took the stop, the loop threads' CPU time, the backends used.
    const RunDetail& detail() const { return detail_; }
    RunDetail takeDetail() { return std::move(detail_); }
    int64_t inFlightAtStop() const;
    double loopCpuSeconds() const;
    std::string transport() const;
    int64_t threads() const { return static_cast<int64_t>(workers_.size()); }

private:
    bool anyFailure() const;

    std::string host_;
    RequestTask request_;
    std::latch stopTaken_;
    std::latch loopsReady_;
    int failedFd_;  // written by a thread whose loop cannot go on
    std::string failure_;
    double meanInFlight_ = 0;
    RunDetail detail_;
    int interruptedBy_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// The program's load: the slots of the settings (none for zero or fewer),
// threads for this machine and this host, each request a timed lookup of
// the host through `config` over `transport`.
std::unique_ptr<Load> makeLoad(const Settings& settings, const resolver::SystemConfig& config,
                               resolver::Transport transport, bool detailed = false);

#pragma once
// One event-loop thread of a load and its share of the slots: its own
// backend, its own statistics and its own start policy, sharing with the
// other threads only what LoopShare holds. Each turn it starts what its
// policy orders into the free slots; when a slot and the stop are both
// there it picks one at random, as neither has priority.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "load/in_flight.hpp"
#include "load/start_policy.hpp"
#include "resolver/net.hpp"
#include "resolver/query.hpp"
#include "resolver/task.hpp"
#include "resolver/transport.hpp"
#include "stats.hpp"

// One request as a slot runs it, on the loop thread that owns the slot:
// the lookup `order` asks for, folded into `stats`. Its result is the
// moment the lookup returned, which ends the request's time in flight.
using RequestTask = std::function<resolver::Task<LoadClock::time_point>(const Order& order, resolver::NetContext& net,
                                                                        RunStats& stats)>;

// What every loop thread of one load shares; it outlives them all.
struct LoopShare {
    RequestTask request;
    resolver::Transport transport = resolver::Transport::epoll;
    unsigned ringFeatures = resolver::allRingFeatures;  // what a ring may use of its newer abilities
    int64_t limit = 0;
    bool detailed = false;
    std::latch& loopsReady;  // no request starts before every loop is set up
    std::latch& stopTaken;
    int failedFd;       // written by a thread whose loop cannot go on
    int drainedFd;      // written by a thread whose starts are held once none of its requests is in flight
    int64_t loops = 1;  // loop threads planned, whose rings share one budget of receive buffers
};

class alignas(64) Worker {
public:
    Worker(int64_t slots, std::unique_ptr<StartPolicy> policy, const LoopShare& share);
    // Joins the thread: after its requests in flight have ended, its loop
    // ends. Coroutine frames come from the loop thread's own free lists and
    // go back to them, so every request ends on that thread, never here.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The series of a record count their seconds from `epoch`. Returns
    // once the thread has its loop's backend. False, with the reason in
    // `why`, where no thread or no backend can be had (memory, a process
    // limit): standIn() then takes the thread's part in the run's start and
    // stop.
    bool start(LoadClock::time_point epoch, std::string& why);
    void standIn();
    // Its share of the slots, changed only before any loop has begun (when
    // fewer threads could be started than planned: this one is now `index`
    // of `count`): a thread reads it first after the loops' start, which
    // comes later.
    int64_t slots() const { return slots_; }
    void reshare(int64_t slots, int64_t index, int64_t count);

    // From another thread: the stop is on offer from now on.
    void offerStop();
    // From another thread: nothing starts from now on, and once none of
    // its requests is in flight the thread says so on the share's
    // drainedFd (at once where none is).
    void holdStarts();

    StatsSnapshot snapshot() const { return stats_.snapshot(); }
    // With its detail folded into `detail` at the same moment.
    StatsSnapshot snapshot(RunDetail& detail) const { return stats_.snapshot(detail); }
    SecondCounts second(size_t index) const { return stats_.second(index); }

    // Read once the stop is taken: what the thread's queries came to (when
    // a record is kept), what was in flight then, the requests in flight on
    // average until then and the part of them that was of requests still
    // in flight, the loop thread's CPU time and its time waiting for a CPU
    // until then, and its backend's name.
    const resolver::QueryTally& queriesAtStop() const { return queriesAtStop_; }
    // From any thread, while it runs: its queries as of a second ago or
    // less (none without a record or live metrics).
    resolver::QueryTally queriesSoFar() const;
    int64_t inFlightAtStop() const { return inFlightAtStop_; }
    double meanInFlight() const { return meanInFlight_; }
    double heldByUnfinished() const { return heldByUnfinished_; }
    double cpuSeconds() const { return cpuSeconds_; }
    double waitSeconds() const { return waitSeconds_; }
    const char* backendName() const { return backendName_; }
    std::optional<unsigned> backendFeatures() const { return backendFeatures_; }

    // Why this thread could not run its share, if it could not.
    std::string failure() const;

private:
    void runLoop();
    void fail(std::string reason);
    void wake();
    void publishQueries(LoadClock::time_point now);
    bool drained() const { return draining_.load(std::memory_order_relaxed) && freeSlots_ == slots_; }
    void takeStop();
    std::optional<LoadClock::time_point> startSome();
    void startRequest(const Order& order, LoadClock::time_point started);
    resolver::Detached runRequest(Order order, LoadClock::time_point started);
    void countOutOfMemory(const Order& order);
    void countThrown(const Order& order, const std::exception_ptr& thrown);
    void countFailure(const Order& order, std::string_view reason);

    const LoopShare& share_;
    const int wakeFd_;
    resolver::NetContext* net_ = nullptr;  // the loop thread's, while it runs
    int64_t slots_;
    int64_t freeSlots_;
    std::unique_ptr<StartPolicy> policy_;
    std::atomic<bool> stopOffered_{false};
    std::atomic<bool> startsHeld_{false};
    std::atomic<bool> draining_{false};
    bool stopped_ = false;
    bool saidDrained_ = false;
    int64_t startedThisTurn_ = 0;
    InFlightTime inFlight_;
    // Room for an out-of-memory line, made before the run so that writing
    // one for any name a policy orders needs no memory.
    std::string outOfMemoryLine_;
    mutable std::mutex failureLock_;
    std::string failure_;
    // Whether the thread has its backend: 0 until it knows, 1, or -1 with
    // the reason in setUpFailure_ (written before setUp_).
    std::atomic<int> setUp_{0};
    std::string setUpFailure_;
    int64_t inFlightAtStop_ = 0;
    double meanInFlight_ = 0;
    double heldByUnfinished_ = 0;
    double cpuSeconds_ = 0;
    double waitSeconds_ = 0;
    const char* backendName_ = "";
    std::optional<unsigned> backendFeatures_;  // resolver::RingFeature bits, where it has any to use
    resolver::QueryTally queries_;             // the loop thread's, while it runs
    resolver::QueryTally queriesAtStop_;       // a copy made as it takes the stop
    static constexpr std::chrono::seconds publishEvery{1};
    LoadClock::time_point nextPublish_{};
    mutable std::mutex publishLock_;
    resolver::QueryTally published_;  // queries_ as of nextPublish_ - publishEvery
    RunStats stats_;
    std::minstd_rand random_;
    std::thread thread_;
};

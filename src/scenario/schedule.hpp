#pragma once
// When a scenario's lookups fall due, and the start policy that keeps to
// it on each loop thread. A stage runs as one phase a burst. In a rate
// phase the lookups' due times are fixed in advance: the j-th (from 0) is
// due when the phase's asked count reaches j, a linear ramp's count being
// the integral of its rate; the loop threads take turns, thread i the
// lookups j = i, i + T, i + 2T, ... A lookup not started by the end of its
// burst (and lateAfter more) is missed: a thread that fell behind starts
// the next burst on its own schedule. In a slots phase a thread keeps its
// share of the slots asked at that moment in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "histogram.hpp"
#include "load/start_policy.hpp"
#include "record/record.hpp"
#include "scenario/name_mix.hpp"
#include "scenario/scenario.hpp"

namespace scenario {

// How long after its due time an open loop's start may wait for those due
// after it, to start together (SchedulePolicy::nextDue).
inline constexpr std::chrono::microseconds startSlack{200};

struct Phase {
    int32_t stage = 0;
    Stage::Kind kind = Stage::Kind::slots;
    double start = 0;  // seconds from the run's start
    double length = 0;
    double from = 0, to = 0;
    int64_t maxInFlight = 0;                               // the cap on lookups in flight, over every thread
    resolver::Flavour flavour = resolver::Flavour::glibc;  // its stage's, where an entry names none
};

// Pure: every stage's bursts in order, `maxInFlight` where a stage sets
// no cap of its own.
std::vector<Phase> phasesOf(const Scenario& scenario, int64_t maxInFlight);

// Pure: the lookups a rate phase asks for, when the j-th of them falls
// due, in seconds from the phase's start, and how many have fallen due
// `t` seconds into it.
int64_t dueCount(const Phase& phase);
double dueOffset(const Phase& phase, int64_t j);
int64_t dueBy(const Phase& phase, double t);
// Pure: how many lookups the rate phases make due after `from` and by
// `to` seconds into the run (dueBy's counts).
int64_t dueBetween(const std::vector<Phase>& phases, double from, double to);

// Where a moment of the run is in its schedule: the stage running (from
// 1: the last begun, in a pause between its bursts too; 0 before the
// first), which of the stage's bursts (from 1, where it has more than
// one; else 0), and whether it is in a pause between two bursts.
struct SchedulePlace {
    int64_t stage = 0;
    int64_t burst = 0;
    bool pause = false;
};
// Pure: the place `seconds` into the run.
SchedulePlace placeAt(const std::vector<Phase>& phases, double seconds);

// Pure: the slots a slots phase asks for `t` seconds into it.
int64_t slotsAt(const Phase& phase, double t);

// What one thread's starts came to in one stage. The counts are read by
// the progress line while the run goes on; the lateness once the loops
// have stopped. What fell due is the schedule's (dueBy), not the thread's.
struct StageStarts {
    std::atomic<int64_t> started{0};
    std::atomic<int64_t> late{0};
    std::atomic<int64_t> refused{0};
    LatencyHistogram lateness;  // microseconds from the due time to the start
};

// One thread's StageStarts, a stage each, and its starts by entry of the
// names; it outlives the thread's policy.
struct ThreadStarts {
    explicit ThreadStarts(size_t stages, size_t entries = 0) : stages(stages), entries(entries) {}
    std::vector<StageStarts> stages;
    std::vector<std::atomic<int64_t>> entries;
};

class SchedulePolicy final : public StartPolicy {
public:
    // Thread `thread` of `threads`; `phases`, `entries` and `starts`
    // outlive it.
    SchedulePolicy(const std::vector<Phase>& phases, const std::vector<NameEntry>& entries, uint64_t seed,
                   uint32_t thread, uint32_t threads, ThreadStarts& starts);

    void begin(LoadClock::time_point epoch) override;
    void reshare(int64_t index, int64_t count) override;
    std::optional<Order> next(LoadClock::time_point now, int64_t inFlight) override;
    std::optional<LoadClock::time_point> nextDue() const override { return nextDue_; }
    std::optional<LoadClock::time_point> whenFull() override;

private:
    LoadClock::time_point at(double seconds) const;
    void enter(size_t phase);
    int64_t share(int64_t total) const;
    std::optional<Order> nextOfRate(const Phase& phase, LoadClock::time_point now, int64_t inFlight, bool& done);
    std::optional<Order> nextOfSlots(const Phase& phase, LoadClock::time_point now, int64_t inFlight, bool& done);
    std::optional<Order> order(const Phase& phase, LoadClock::time_point due);

    const std::vector<Phase>& phases_;
    NameMix mix_;
    uint32_t thread_, threads_;
    ThreadStarts& starts_;
    LoadClock::time_point epoch_{};
    size_t phase_ = 0;
    int64_t j_ = 0;                        // this thread's next lookup of a rate phase
    int64_t count_ = 0;                    // the rate phase's lookups, over every thread
    LoadClock::time_point missedAfter_{};  // what of the phase has not started by then is missed
    std::optional<LoadClock::time_point> nextDue_;
};

}  // namespace scenario

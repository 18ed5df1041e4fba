#include "scenario/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace scenario {
namespace {

// Only the loop thread writes its counts: a plain store is enough.
void bump(std::atomic<int64_t>& count) {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

std::vector<Phase> phasesOf(const Scenario& scenario, int64_t maxInFlight) {
    std::vector<Phase> phases;
    double start = 0;
    for (size_t i = 0; i < scenario.stages.size(); ++i) {
        const Stage& stage = scenario.stages[i];
        for (int64_t burst = 0; burst < stage.repeat; ++burst) {
            if (burst > 0) start += stage.offSeconds;
            phases.push_back({static_cast<int32_t>(i), stage.kind, start, stage.seconds, stage.from, stage.to,
                              stage.maxInFlight.value_or(maxInFlight),
                              stage.resolver.value_or(resolver::Flavour::glibc)});
            start += stage.seconds;
        }
    }
    return phases;
}

// The phase asks for the integral of its rate, L (from + to) / 2; the j-th
// lookup is due while fewer than j + 1 have been asked for.
int64_t dueCount(const Phase& phase) {
    const double total = phase.length * (phase.from + phase.to) / 2;
    return static_cast<int64_t>(std::ceil(total - 1e-9));
}

// The count asked by t is from t + a t^2 with a = (to - from) / 2L; the
// root is taken in the form that stays exact where from or a is 0.
double dueOffset(const Phase& phase, int64_t j) {
    if (j <= 0) return 0;
    const double a = (phase.to - phase.from) / (2 * phase.length);
    const double b = phase.from;
    const double n = static_cast<double>(j);
    const double root = std::sqrt(std::max(b * b + 4 * a * n, 0.0));
    return b + root > 0 ? 2 * n / (b + root) : phase.length;
}

int64_t dueBy(const Phase& phase, double t) {
    if (t < 0) return 0;
    if (t >= phase.length) return dueCount(phase);
    const double asked = phase.from * t + (phase.to - phase.from) * t * t / (2 * phase.length);
    // The j-th is due once j have been asked for: 0 at once, and so on.
    return std::min(static_cast<int64_t>(std::floor(asked + 1e-9)) + 1, dueCount(phase));
}

int64_t dueBetween(const std::vector<Phase>& phases, double from, double to) {
    int64_t due = 0;
    for (const Phase& p : phases)
        if (p.kind == Stage::Kind::rate) due += dueBy(p, to - p.start) - dueBy(p, from - p.start);
    return due;
}

SchedulePlace placeAt(const std::vector<Phase>& phases, double seconds) {
    SchedulePlace place;
    int64_t bursts = 0;  // of the stage running, begun by then
    bool inside = false;
    for (const Phase& p : phases) {
        if (p.start > seconds) break;
        if (p.stage + 1 != place.stage) bursts = 0;
        place.stage = p.stage + 1;
        ++bursts;
        inside = seconds < p.start + p.length;
    }
    const auto stageOf = [&](const Phase& p) { return p.stage + 1 == place.stage; };
    const bool repeated = std::count_if(phases.begin(), phases.end(), stageOf) > 1;
    place.burst = repeated ? bursts : 0;
    // After a burst and before the stage's next one.
    place.pause = place.stage > 0 && !inside && std::any_of(phases.begin(), phases.end(), [&](const Phase& p) {
                      return stageOf(p) && p.start > seconds;
                  });
    return place;
}

int64_t slotsAt(const Phase& phase, double t) {
    const double share = std::clamp(t / phase.length, 0.0, 1.0);
    return static_cast<int64_t>(std::llround(phase.from + (phase.to - phase.from) * share));
}

SchedulePolicy::SchedulePolicy(const std::vector<Phase>& phases, const std::vector<NameEntry>& entries, uint64_t seed,
                               uint32_t thread, uint32_t threads, ThreadStarts& starts)
    : phases_(phases), mix_(entries, seed, thread), thread_(thread), threads_(threads), starts_(starts) {}

void SchedulePolicy::begin(LoadClock::time_point epoch) {
    epoch_ = epoch;
    enter(0);
}

// The lookups of the threads that could not be started are taken over by
// those that could: the turns are dealt again over them.
void SchedulePolicy::reshare(int64_t index, int64_t count) {
    thread_ = static_cast<uint32_t>(index);
    threads_ = static_cast<uint32_t>(count);
    enter(phase_);
}

LoadClock::time_point SchedulePolicy::at(double seconds) const {
    return epoch_ + std::chrono::duration_cast<LoadClock::duration>(std::chrono::duration<double>(seconds));
}

void SchedulePolicy::enter(size_t phase) {
    phase_ = phase;
    j_ = thread_;
    count_ = phase < phases_.size() && phases_[phase].kind == Stage::Kind::rate ? dueCount(phases_[phase]) : 0;
    if (phase < phases_.size()) missedAfter_ = at(phases_[phase].start + phases_[phase].length) + lateAfter;
    nextDue_.reset();
}

int64_t SchedulePolicy::share(int64_t total) const { return threadShare(total, threads_, thread_); }

// A name made for the lookup alone needs memory: where none is left, the
// lookup is not started, and its schedule counts it as missed.
std::optional<Order> SchedulePolicy::order(const Phase& phase, LoadClock::time_point due) {
    Order order;
    order.due = due;
    order.stage = phase.stage;
    order.flavour = phase.flavour;
    try {
        mix_.fill(order);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    bump(starts_.stages[static_cast<size_t>(phase.stage)].started);
    if (static_cast<size_t>(order.entry) < starts_.entries.size())
        bump(starts_.entries[static_cast<size_t>(order.entry)]);
    return order;
}

std::optional<Order> SchedulePolicy::next(LoadClock::time_point now, int64_t inFlight) {
    while (phase_ < phases_.size()) {
        const Phase& phase = phases_[phase_];
        bool done = false;
        std::optional<Order> order = phase.kind == Stage::Kind::rate ? nextOfRate(phase, now, inFlight, done)
                                                                     : nextOfSlots(phase, now, inFlight, done);
        if (!done) return order;
        enter(phase_ + 1);
    }
    return std::nullopt;
}

// The loop is woken startSlack after a start's due time, so that every
// start due meanwhile goes with it: one wake-up and one submission for
// all, where each start would otherwise wake the loop on its own. Each is
// at most that late, counted in its lateness as any start is, and far from
// the millisecond after which a start counts late. Near a burst's end (its
// last 1.4 ms) the loop wakes on time, so that the slack brings no start
// due in the burst nearer to being missed.
namespace {
LoadClock::time_point wakeFor(LoadClock::time_point due, LoadClock::time_point burstEnd) {
    return due + 2 * startSlack + lateAfter <= burstEnd ? due + startSlack : due;
}
}  // namespace

// Every lookup due by now starts, late or not, unless the cap is reached:
// then it is counted as refused and the next one is looked at. Past the
// burst's end what is left of it is missed, and the next burst's turn.
std::optional<Order> SchedulePolicy::nextOfRate(const Phase& phase, LoadClock::time_point now, int64_t inFlight,
                                                bool& done) {
    StageStarts& starts = starts_.stages[static_cast<size_t>(phase.stage)];
    const int64_t cap = share(phase.maxInFlight);
    for (;;) {
        if (j_ >= count_ || now > missedAfter_) {
            done = true;
            return std::nullopt;
        }
        const LoadClock::time_point due = at(phase.start + dueOffset(phase, j_));
        if (due > now) {
            nextDue_ = wakeFor(due, at(phase.start + phase.length));
            return std::nullopt;
        }
        j_ += threads_;
        if (inFlight >= cap) {
            bump(starts.refused);
            continue;
        }
        std::optional<Order> made = order(phase, due);
        if (!made) continue;
        starts.lateness.record(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count());
        if (now - due > lateAfter) bump(starts.late);
        return made;
    }
}

// While the slots asked for grow, the thread looks again every
// millisecond; otherwise a slot coming free, or the phase's end, brings it
// back.
std::optional<Order> SchedulePolicy::nextOfSlots(const Phase& phase, LoadClock::time_point now, int64_t inFlight,
                                                 bool& done) {
    const LoadClock::time_point start = at(phase.start), end = at(phase.start + phase.length);
    if (now >= end) {
        done = true;
        return std::nullopt;
    }
    if (now < start) {
        nextDue_ = start;
        return std::nullopt;
    }
    const double into = std::chrono::duration<double>(now - start).count();
    if (inFlight < share(slotsAt(phase, into))) {
        if (std::optional<Order> made = order(phase, now)) return made;
        nextDue_ = now + std::chrono::milliseconds(1);  // memory may come free
        return std::nullopt;
    }
    nextDue_ = phase.to > phase.from ? std::min(now + std::chrono::milliseconds(1), end) : end;
    return std::nullopt;
}

// With no slot free, what falls due is refused as it would be at the cap.
std::optional<LoadClock::time_point> SchedulePolicy::whenFull() {
    next(LoadClock::now(), std::numeric_limits<int64_t>::max());
    return phase_ < phases_.size() ? nextDue_ : std::nullopt;
}

}  // namespace scenario

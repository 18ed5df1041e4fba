#pragma once
// The requests in flight on one loop thread, as an exact time integral:
// each request adds the time from its start to its end, and a request
// still in flight at the stop its time until then. It is Little's law
// read from the requests themselves, so the loop's own time (reaping,
// starting, judging replies) shows as slots not in flight.
#include <chrono>
#include <cstdint>

class InFlightTime {
public:
    using Clock = std::chrono::steady_clock;

    void started(Clock::time_point at) {
        if (first_ == Clock::time_point{}) first_ = at;
        startsInFlight_ += sinceFirst(at);
        ++inFlight_;
    }
    void ended(Clock::time_point startedAt, Clock::time_point at) {
        const int64_t start = sinceFirst(startedAt);
        endedNanos_ += sinceFirst(at) - start;
        startsInFlight_ -= start;
        --inFlight_;
    }

    // The mean in flight from the first start until `stop`; 0 before any.
    double meanUntil(Clock::time_point stop) const {
        const int64_t length = lengthUntil(stop);
        return length > 0 ? static_cast<double>(endedNanos_ + stillInFlight(length)) / static_cast<double>(length) : 0;
    }
    // Of that mean, the part of the requests still in flight at `stop`:
    // where it is large, the slots waited on lookups the run never saw end
    // (rate x mean latency, read from the requests that ended, would say
    // far fewer were in flight).
    double heldByUnfinished(Clock::time_point stop) const {
        const int64_t length = lengthUntil(stop);
        return length > 0 ? static_cast<double>(stillInFlight(length)) / static_cast<double>(length) : 0;
    }

private:
    // Sums of nanoseconds: a million in flight for a year is 3e22 ns,
    // beyond 64 bits, far inside 128.
    using Nanos = __int128;

    int64_t lengthUntil(Clock::time_point stop) const { return first_ == Clock::time_point{} ? 0 : sinceFirst(stop); }
    Nanos stillInFlight(int64_t length) const { return Nanos{inFlight_} * length - startsInFlight_; }

    // Nanoseconds from the first start.
    int64_t sinceFirst(Clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at - first_).count();
    }

    Clock::time_point first_{};
    int64_t inFlight_ = 0;
    Nanos startsInFlight_ = 0;  // the start times of those in flight, summed
    Nanos endedNanos_ = 0;      // the time in flight of those that ended
};

#pragma once
// What a loop thread starts and when: the seam between the loop, which
// owns the slots, the stop and the transports, and the workload, which
// says what each request resolves and when it falls due. The loop asks
// its policy each time a slot is free; a policy never sees a socket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "resolver/config.hpp"

using LoadClock = std::chrono::steady_clock;

// The outcome a workload expects of a lookup: an address (the default),
// that the name does not exist (NXDOMAIN), that it has no address of the
// types asked (NOERROR without one), any failure at all, or whatever
// comes. A lookup that ends as expected is no error.
enum class Expectation : uint8_t { address, nxdomain, nodata, failure, any };

// One request as the policy orders it: the name to resolve, when it fell
// due, which part of the workload it belongs to and what it expects. A
// request's latency counts from its due time, so a request that starts
// late is not flattered by it. The name is `made` where the policy made it for this
// request alone, and otherwise `kept`, the policy's own, which outlives
// every request.
struct Order {
    std::string_view kept;
    LoadClock::time_point due;
    std::string made;
    int32_t stage = -1;  // -1: the workload has no parts
    int32_t entry = -1;
    Expectation expect = Expectation::address;
    resolver::Flavour flavour = resolver::Flavour::glibc;  // as which library's lookup it is made

    std::string_view name() const { return made.empty() ? kept : std::string_view(made); }
};

// Thread `index`'s part of `total` spread evenly over `threads` loop
// threads, the first ones taking the rest: the load splits its slots so,
// and a policy its caps, so that each thread's cap fits its slots.
constexpr int64_t threadShare(int64_t total, int64_t threads, int64_t index) {
    return total / threads + (index < total % threads ? 1 : 0);
}

class StartPolicy {
public:
    virtual ~StartPolicy() = default;
    // The run's timer starts at `epoch`: before the loop's first turn.
    virtual void begin(LoadClock::time_point /*epoch*/) {}
    // Fewer loop threads could be started than were planned: this one is
    // now `index` of `count`, before the loop's first turn.
    virtual void reshare(int64_t /*index*/, int64_t /*count*/) {}
    // The request to start now, with a slot free for it at `now` and
    // `inFlight` of the thread's requests in flight; nothing when none is
    // due yet.
    virtual std::optional<Order> next(LoadClock::time_point now, int64_t inFlight) = 0;
    // When the next request falls due while none is due now; nothing when
    // only a slot coming free brings one.
    virtual std::optional<LoadClock::time_point> nextDue() const = 0;
    // Every slot of the thread is busy: what falls due meanwhile cannot
    // start, which a policy that keeps a schedule counts as it passes.
    // When to be asked again, as nextDue.
    virtual std::optional<LoadClock::time_point> whenFull() { return std::nullopt; }
};

// The closed loop: every free slot resolves the one name at once, so a
// request is due the moment it starts.
class ClosedLoop final : public StartPolicy {
public:
    explicit ClosedLoop(std::string name, resolver::Flavour flavour = resolver::Flavour::glibc)
        : name_(std::move(name)), flavour_(flavour) {}
    std::optional<Order> next(LoadClock::time_point now, int64_t) override {
        Order order{name_, now, {}};
        order.flavour = flavour_;
        return order;
    }
    std::optional<LoadClock::time_point> nextDue() const override { return std::nullopt; }

private:
    const std::string name_;
    const resolver::Flavour flavour_;
};

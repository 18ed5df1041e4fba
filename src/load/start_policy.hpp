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

using LoadClock = std::chrono::steady_clock;

// One request as the policy orders it: the name to resolve, valid until
// the request ends, and when it fell due. A request's latency counts from
// its due time, so a request that starts late is not flattered by it.
struct Order {
    std::string_view name;
    LoadClock::time_point due;
};

class StartPolicy {
public:
    virtual ~StartPolicy() = default;
    // The request to start now, with a slot free for it at `now`; nothing
    // when none is due yet.
    virtual std::optional<Order> next(LoadClock::time_point now) = 0;
    // When the next request falls due while none is due now; nothing when
    // only a slot coming free brings one.
    virtual std::optional<LoadClock::time_point> nextDue() const = 0;
};

// The closed loop: every free slot resolves the one name at once, so a
// request is due the moment it starts.
class ClosedLoop final : public StartPolicy {
public:
    explicit ClosedLoop(std::string name) : name_(std::move(name)) {}
    std::optional<Order> next(LoadClock::time_point now) override { return Order{name_, now}; }
    std::optional<LoadClock::time_point> nextDue() const override { return std::nullopt; }

private:
    const std::string name_;
};

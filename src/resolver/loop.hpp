#pragma once
// The event loop of one thread. Each turn reads top-down: start what the
// caller allows, sleep until the next completion, deadline or start due
// (not at all when starts are left over), reap every completion and
// expire every deadline due, in batches with the caller's starts between. Coroutines resumed there get their frames
// from the thread's own free lists (task.hpp), whoever resumes them.
#include <functional>
#include <memory>
#include <optional>

#include "resolver/backend.hpp"
#include "resolver/net.hpp"

namespace resolver {

class Loop {
public:
    explicit Loop(std::unique_ptr<Backend> backend) : backend_(std::move(backend)), net_(*backend_) {}

    NetContext& net() { return net_; }

    // What starts requests: it says when to be asked again at the latest,
    // a time already past when starts are left over that could go at once,
    // nothing when only a completion brings one.
    using Start = std::function<std::optional<Clock::time_point>()>;

    // Turns until `done` says so. `start` (may be empty) is asked at the
    // top of each turn and after each batch of completions or expiries, so
    // a slot freed early in a long turn starts before the turn ends. 0, or -errno when
    // the backend can no longer wait.
    int run(const std::function<bool()>& done, const Start& start = {});

private:
    std::unique_ptr<Backend> backend_;
    NetContext net_;
};

}  // namespace resolver

#pragma once
// The event loop of one thread. Each turn reads top-down: start what the
// caller's slots allow, sleep until the next completion or deadline (not
// at all when starts are left over), reap every completion, expire the
// deadlines due. Coroutines resumed there get their frames from the
// thread's own free lists (task.hpp), whoever resumes them.
#include <functional>
#include <memory>

#include "resolver/backend.hpp"
#include "resolver/net.hpp"

namespace resolver {

class Loop {
public:
    explicit Loop(std::unique_ptr<Backend> backend) : backend_(std::move(backend)), net_(*backend_) {}

    NetContext& net() { return net_; }

    // Turns until `done` says so. `start` (may be empty) starts requests
    // and says whether it left some unstarted that could start now. 0, or
    // -errno when the backend can no longer wait.
    int run(const std::function<bool()>& done, const std::function<bool()>& start = {});

private:
    std::unique_ptr<Backend> backend_;
    NetContext net_;
};

}  // namespace resolver

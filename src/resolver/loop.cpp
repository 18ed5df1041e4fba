#include "resolver/loop.hpp"

namespace resolver {

int Loop::run(const std::function<bool()>& done, const std::function<bool()>& start) {
    DeadlineList& deadlines = net_.deadlines();
    for (;;) {
        if (done()) return 0;
        const bool leftOver = start && start();
        if (done()) return 0;
        const std::optional<Clock::time_point> due = leftOver ? Clock::now() : deadlines.nextDue();
        if (int failed = backend_->wait(due); failed < 0) return failed;
        backend_->reap();
        deadlines.expireDue(Clock::now());
    }
}

}  // namespace resolver

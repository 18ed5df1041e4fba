#include "resolver/loop.hpp"

#include <algorithm>

namespace resolver {
namespace {

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

int Loop::run(const std::function<bool()>& done, const Start& start) {
    DeadlineList& deadlines = net_.deadlines();
    for (;;) {
        if (done()) return 0;
        const std::optional<Clock::time_point> again = start ? start() : std::nullopt;
        if (done()) return 0;
        if (int failed = backend_->wait(earliest(again, deadlines.nextDue())); failed < 0) return failed;
        // Between batches of completions and of expiries, what the slots
        // freed allow starts: a long turn never leaves them idle to its end.
        const auto startBetween = [&] {
            if (!start) return;
            start();
            backend_->flush();
        };
        while (backend_->reap()) startBetween();
        for (const auto now = Clock::now(); deadlines.expireDue(now, Backend::reapBatch);) startBetween();
    }
}

}  // namespace resolver

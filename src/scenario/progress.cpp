#include "scenario/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "output.hpp"
#include "scenario/figures.hpp"

namespace scenario {

Progress::Progress(const Load& load, const std::vector<Phase>& phases, const Scenario& scenario)
    : load_(load), phases_(phases), scenario_(scenario), thread_([this] { run(); }) {}

Progress::~Progress() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// A line for each second once the next has begun, and for the part of a
// second the run ended in.
void Progress::run() {
    const auto epoch = LoadClock::now();
    int64_t inFlight = 0;
    for (int64_t second = 0;; ++second) {
        bool stopped = false;
        {
            std::unique_lock guard(lock_);
            // A second's lookups are all in once the next has begun.
            const auto at = epoch + std::chrono::seconds(second + 1) + std::chrono::milliseconds(50);
            stopped = wake_.wait_until(guard, at, [this] { return stopped_; });
        }
        if (stopped && LoadClock::now() - epoch < std::chrono::seconds(second)) return;
        SecondView view;
        view.second = second;
        const auto t = static_cast<double>(second);
        const int64_t stage = placeAt(phases_, t + 0.5).stage;
        view.stage = t + 0.5 >= scenario_.length() ? "drain"
                     : stage > 0                   ? scenario_.stages[static_cast<size_t>(stage - 1)].label
                                                   : "-";
        view.asked = askedOf(stage, t);
        view.counts = load_.second(static_cast<size_t>(second));
        inFlight += view.counts.started - view.counts.finished;
        view.inFlight = std::max<int64_t>(inFlight, 0);
        writeAll(2, progressLine(view));
        if (stopped) return;
    }
}

// What the schedule asked of the second: its lookups, or the slots of a
// closed loop as the second ends.
std::string Progress::askedOf(int64_t stage, double t) const {
    if (stage > 0 && scenario_.stages[static_cast<size_t>(stage - 1)].kind == Stage::Kind::slots) {
        for (const Phase& p : phases_)
            if (p.stage == stage - 1 && p.start <= t + 0.5 && t + 0.5 < p.start + p.length)
                return std::to_string(slotsAt(p, t + 1 - p.start)) + " slots";
        return "0 slots";
    }
    return std::to_string(dueBetween(phases_, t, t + 1)) + "/s";
}

}  // namespace scenario

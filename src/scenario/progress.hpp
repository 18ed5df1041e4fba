#pragma once
// One line a second on standard error while a scenario runs, read from the
// loops' statistics; it never touches a loop thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load/driver.hpp"
#include "scenario/scenario.hpp"
#include "scenario/schedule.hpp"

namespace scenario {

class Progress {
public:
    // Lines from now on, for `load` running `phases` of `scenario` (all
    // three outliving it).
    Progress(const Load& load, const std::vector<Phase>& phases, const Scenario& scenario);
    // The line of the part of a second the run ended in, where it ended.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    void run();
    std::string askedOf(int64_t stage, double t) const;

    const Load& load_;
    const std::vector<Phase>& phases_;
    const Scenario& scenario_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace scenario

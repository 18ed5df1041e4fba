#include "stats.hpp"

void StatsSnapshot::merge(const StatsSnapshot& other) {
    if (other.count == 0) {
        errCount += other.errCount;
        return;
    }
    if (count == 0 || other.min < min) min = other.min;
    if (other.max > max) max = other.max;
    count += other.count;
    errCount += other.errCount;
    sum += other.sum;
    timeoutCount += other.timeoutCount;
}

void RunStats::record(int64_t use, bool failed) {
    std::lock_guard guard(lock_);
    if (stats_.count == 0 || use < stats_.min) stats_.min = use;
    if (stats_.max < use) stats_.max = use;
    stats_.sum += use;
    if (limit_ > 0 && use >= limit_) ++stats_.timeoutCount;
    ++stats_.count;
    if (failed) ++stats_.errCount;
}

StatsSnapshot RunStats::snapshot() const {
    std::lock_guard guard(lock_);
    return stats_;
}

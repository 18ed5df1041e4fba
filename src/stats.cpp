#include "stats.hpp"

#include "output.hpp"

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

std::string reportCounts(const StatsSnapshot& s) {
    return "request count\xEF\xBC\x9A" + std::to_string(s.count) + "\nerror count\xEF\xBC\x9A" +
           std::to_string(s.errCount) + "\n";
}

std::string reportTimes(const StatsSnapshot& s) {
    // No request returned: there is no mean, and 0 says so without dividing.
    int64_t mean = s.count == 0 ? 0 : s.sum / s.count;
    return "request time\xEF\xBC\x9Amin(" + std::to_string(s.min) + "ms) max(" + std::to_string(s.max) + "ms) avg(" +
           std::to_string(mean) + "ms) timeout(" + std::to_string(s.timeoutCount) + "n)\n";
}

void printReport(const StatsSnapshot& s) {
    writeAll(1, reportCounts(s));
    writeAll(1, reportTimes(s));
}

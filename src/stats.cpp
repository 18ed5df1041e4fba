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

void RunDetail::merge(const RunDetail& other) {
    all.merge(other.all);
    succeeded.merge(other.succeeded);
    failed.merge(other.failed);
    for (const auto& [reason, count] : other.failuresByReason) failuresByReason[reason] += count;
    for (const auto& [server, count] : other.failuresByServer) failuresByServer[server] += count;
}

RunStats::RunStats(int64_t limit, bool detailed)
    : limit_(limit), detail_(detailed ? std::make_unique<RunDetail>() : nullptr) {}

void RunStats::record(int64_t use, bool failed) {
    std::lock_guard guard(lock_);
    fold(use, failed);
    if (detail_) {
        detail_->all.record(use * 1000);
        (failed ? detail_->failed : detail_->succeeded).record(use * 1000);
    }
}

namespace {
void countUnder(std::map<std::string, int64_t, std::less<>>& counts, std::string_view key) {
    if (auto found = counts.find(key); found != counts.end())
        ++found->second;
    else
        counts.emplace(std::string(key), 1);
}
}  // namespace

void RunStats::recordLookup(int64_t elapsedNanos, bool failed, std::string_view reason, std::string_view server) {
    std::lock_guard guard(lock_);
    fold(latencyMillis(elapsedNanos), failed);
    if (!detail_) return;
    const int64_t micros = elapsedNanos / 1000;
    detail_->all.record(micros);
    (failed ? detail_->failed : detail_->succeeded).record(micros);
    if (!failed) return;
    countUnder(detail_->failuresByReason, reason);
    countUnder(detail_->failuresByServer, server.empty() ? std::string_view("none") : server);
}

StatsSnapshot RunStats::snapshot(RunDetail& detail) const {
    std::lock_guard guard(lock_);
    if (detail_) detail.merge(*detail_);
    return stats_;
}

void RunStats::fold(int64_t use, bool failed) {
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

#include "stats.hpp"

#include <new>

#include "checked.hpp"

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

bool SecondCounts::merge(const SecondCounts& other) {
    return addChecked(started, other.started) && addChecked(finished, other.finished) &&
           addChecked(errors, other.errors) && addChecked(timeoutCount, other.timeoutCount) &&
           latency.merge(other.latency);
}

bool SmallCounts::merge(const SmallCounts& other) {
    for (size_t i = 0; i < counts.size(); ++i)
        if (!addChecked(counts[i], other.counts[i])) return false;
    return true;
}

static bool mergeCounts(std::map<std::string, int64_t, std::less<>>& into,
                        const std::map<std::string, int64_t, std::less<>>& other) {
    for (const auto& [key, count] : other)
        if (!addChecked(into[key], count)) return false;
    return true;
}

bool GroupCounts::merge(const GroupCounts& other) {
    return addChecked(requests, other.requests) && addChecked(errors, other.errors) &&
           addChecked(expected, other.expected) && mergeCounts(failuresByReason, other.failuresByReason) &&
           latency.merge(other.latency);
}

static bool mergeGroups(std::vector<GroupCounts>& into, const std::vector<GroupCounts>& other) {
    if (into.size() < other.size()) into.resize(other.size());
    for (size_t i = 0; i < other.size(); ++i)
        if (!into[i].merge(other[i])) return false;
    return true;
}

bool RunDetail::merge(const RunDetail& other) {
    if (!all.merge(other.all) || !succeeded.merge(other.succeeded) || !failed.merge(other.failed) ||
        !mergeCounts(failuresByReason, other.failuresByReason) ||
        !mergeCounts(failuresByServer, other.failuresByServer) ||
        !mergeCounts(expectedByReason, other.expectedByReason))
        return false;
    if (seconds.size() < other.seconds.size()) seconds.resize(other.seconds.size());
    for (size_t i = 0; i < other.seconds.size(); ++i)
        if (!seconds[i].merge(other.seconds[i])) return false;
    for (const auto& [server, tally] : other.queriesByServer)
        if (!queriesByServer[server].merge(tally)) return false;
    if (!mergeGroups(byStage, other.byStage) || !mergeGroups(byEntry, other.byEntry)) return false;
    if (entrySeconds.size() < other.entrySeconds.size()) entrySeconds.resize(other.entrySeconds.size());
    for (size_t i = 0; i < other.entrySeconds.size(); ++i) {
        std::vector<SecondCounts>& into = entrySeconds[i];
        if (into.size() < other.entrySeconds[i].size()) into.resize(other.entrySeconds[i].size());
        for (size_t e = 0; e < other.entrySeconds[i].size(); ++e)
            if (!into[e].merge(other.entrySeconds[i][e])) return false;
    }
    return queriesPerLookup.merge(other.queriesPerLookup) && namesPerLookup.merge(other.namesPerLookup) &&
           wireMicros.merge(other.wireMicros) && addChecked(lostToMemory.series, other.lostToMemory.series) &&
           addChecked(lostToMemory.breakdowns, other.lostToMemory.breakdowns);
}

bool RunDetail::mergeQueries(const resolver::QueryTally& tally, std::span<const std::string> serverNames) {
    for (size_t i = 0; i < serverNames.size() && i < tally.servers.size(); ++i)
        if (!queriesByServer[serverNames[i]].merge(tally.servers[i])) return false;
    return wireMicros.merge(tally.wireMicros);
}

RunStats::RunStats(int64_t limit, bool detailed)
    : limit_(limit), detail_(detailed ? std::make_unique<RunDetail>() : nullptr) {}

void RunStats::record(int64_t use, bool failed) {
    std::lock_guard guard(lock_);
    fold(use, failed);
    if (detail_) recordDetail(use * 1000, failed, use, Clock::now());
}

// A second is added when the first request of it is counted: the series
// grows by one entry a second, whatever the rate.
// An entry's second of the series, as the run's: left out, and counted as
// left out of the series, where its memory cannot be had.
void RunStats::recordEntrySecond(const LookupFacts& lookup, int64_t micros, Clock::time_point end) {
    try {
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(end - epoch_).count();
        const auto index = static_cast<size_t>(std::max<int64_t>(since, 0));
        const auto entry = static_cast<size_t>(lookup.entry);
        if (detail_->entrySeconds.size() <= index) detail_->entrySeconds.resize(index + 1);
        std::vector<SecondCounts>& entries = detail_->entrySeconds[index];
        if (entries.size() <= entry) entries.resize(entry + 1);
        SecondCounts& second = entries[entry];
        second.latency.record(micros);  // first: it alone may fail
        ++second.finished;
        if (lookup.failed) ++second.errors;
    } catch (const std::bad_alloc&) {
        ++detail_->lostToMemory.series;
    }
}

SecondCounts& RunStats::secondOf(Clock::time_point at) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(at - epoch_).count();
    const auto index = static_cast<size_t>(std::max<int64_t>(since, 0));
    if (detail_->seconds.size() <= index) detail_->seconds.resize(index + 1);
    return detail_->seconds[index];
}

void RunStats::countStarts(Clock::time_point at, int64_t count) {
    if (!detail_ || count <= 0) return;
    std::lock_guard guard(lock_);
    try {
        secondOf(at).started += count;
    } catch (const std::bad_alloc&) {
        detail_->lostToMemory.series += count;
    }
}

// The run's distributions take no memory as they grow; the series may (a
// second, or a bucket new to it). Where it cannot be had, the lookup is
// left out of the series and counted as left out, and the run goes on.
void RunStats::recordDetail(int64_t micros, bool failed, int64_t use, Clock::time_point end) {
    detail_->all.record(micros);
    (failed ? detail_->failed : detail_->succeeded).record(micros);
    try {
        SecondCounts& second = secondOf(end);
        second.latency.record(micros);  // first: it alone may fail
        ++second.finished;
        if (failed) ++second.errors;
        if (reachesLimit(use)) ++second.timeoutCount;
    } catch (const std::bad_alloc&) {
        ++detail_->lostToMemory.series;
    }
}

namespace {
// The count under `key`, made 0 where there is none yet (which may throw
// std::bad_alloc).
int64_t& countUnder(std::map<std::string, int64_t, std::less<>>& counts, std::string_view key) {
    if (auto found = counts.find(key); found != counts.end()) return found->second;
    return counts.emplace(std::string(key), 0).first->second;
}
}  // namespace

void RunStats::recordLookup(const LookupFacts& lookup, Clock::time_point end) {
    const int64_t use = latencyMillis(lookup.elapsedNanos);
    std::lock_guard guard(lock_);
    fold(use, lookup.failed);
    if (!detail_) return;
    recordDetail(lookup.elapsedNanos / 1000, lookup.failed, use, end);
    detail_->queriesPerLookup.count(lookup.queries);
    detail_->namesPerLookup.count(lookup.names);
    if (lookup.stage >= 0 || lookup.entry >= 0) recordGroups(lookup, lookup.elapsedNanos / 1000);
    if (lookup.entry >= 0) recordEntrySecond(lookup, lookup.elapsedNanos / 1000, end);
    if (lookup.expected) {
        try {
            ++countUnder(detail_->expectedByReason, lookup.reason);
        } catch (const std::bad_alloc&) {
            ++detail_->lostToMemory.breakdowns;
        }
        return;
    }
    if (!lookup.failed) return;
    // Both entries are had before either counts: the two breakdowns always
    // count the same failures.
    try {
        int64_t& byReason = countUnder(detail_->failuresByReason, lookup.reason);
        int64_t& byServer =
            countUnder(detail_->failuresByServer, lookup.server.empty() ? std::string_view("none") : lookup.server);
        ++byReason;
        ++byServer;
    } catch (const std::bad_alloc&) {
        ++detail_->lostToMemory.breakdowns;
    }
}

// A group's entry is made when its first lookup is counted; a failure's
// reason is had before anything of the lookup counts, so a group's
// breakdown always adds up to its errors. Where memory cannot be had, the
// lookup is left out of its groups and counted as left out.
void RunStats::recordGroups(const LookupFacts& lookup, int64_t micros) {
    try {
        GroupCounts* groups[2] = {nullptr, nullptr};
        int64_t* reasons[2] = {nullptr, nullptr};
        const int32_t indices[2] = {lookup.stage, lookup.entry};
        std::vector<GroupCounts>* lists[2] = {&detail_->byStage, &detail_->byEntry};
        for (size_t i = 0; i < 2; ++i) {
            if (indices[i] < 0) continue;
            const auto at = static_cast<size_t>(indices[i]);
            if (lists[i]->size() <= at) lists[i]->resize(at + 1);
            groups[i] = &(*lists[i])[at];
            if (lookup.failed) reasons[i] = &countUnder(groups[i]->failuresByReason, lookup.reason);
        }
        for (size_t i = 0; i < 2; ++i) {
            if (!groups[i]) continue;
            ++groups[i]->requests;
            if (lookup.expected) ++groups[i]->expected;
            groups[i]->latency.record(micros);
            if (lookup.failed) {
                ++groups[i]->errors;
                ++*reasons[i];
            }
        }
    } catch (const std::bad_alloc&) {
        ++detail_->lostToMemory.breakdowns;
    }
}

SecondCounts RunStats::second(size_t index) const {
    std::lock_guard guard(lock_);
    if (!detail_ || detail_->seconds.size() <= index) return {};
    return detail_->seconds[index];
}

StatsSnapshot RunStats::snapshot(RunDetail& detail) const {
    std::lock_guard guard(lock_);
    if (detail_) detail.merge(*detail_);  // may throw std::bad_alloc
    return stats_;
}

void RunStats::fold(int64_t use, bool failed) {
    if (stats_.count == 0 || use < stats_.min) stats_.min = use;
    if (stats_.max < use) stats_.max = use;
    stats_.sum += use;
    if (reachesLimit(use)) ++stats_.timeoutCount;
    ++stats_.count;
    if (failed) ++stats_.errCount;
}

StatsSnapshot RunStats::snapshot() const {
    std::lock_guard guard(lock_);
    return stats_;
}

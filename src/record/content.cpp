// What a record holds: a run's, and records merged.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "checked.hpp"
#include "json_text.hpp"
#include "record/fields.hpp"
#include "resolver/flavour.hpp"
#include "report.hpp"

namespace record {
namespace {

using json = nlohmann::ordered_json;

// Two names cover the enum: whatever is not Source::files reads "dns", so a new source needs a
// case here.
const char* sourceName(resolver::Source source) { return source == resolver::Source::files ? "files" : "dns"; }

std::string resolverConfig(const resolver::SystemConfig& config, resolver::Flavour flavour) {
    const resolver::ResolvConf& conf = config.resolvOf(flavour);
    json servers = json::array();
    for (const resolver::NameServer& server : conf.servers) servers.push_back(server.text);
    json sources = json::array();
    static const char* const statuses[] = {"success", "notfound", "unavail", "tryagain"};
    for (const resolver::SourceStep& step : config.sourcesOf(flavour)) {
        json actions = json::object();
        for (size_t i = 0; i < resolver::sourceStatusCount; ++i)
            actions[statuses[i]] = step.actions[i] == resolver::Action::returnResult ? "return" : "continue";
        sources.push_back({{"source", sourceName(step.source)}, {"actions", actions}});
    }
    const json out = {{"sources", sources},
                      {"hosts_file_readable", config.hostsReadable},
                      {"servers", servers},
                      {"search", conf.search},
                      {"ndots", conf.ndots},
                      {"timeout_s", conf.timeoutSeconds},
                      {"attempts", conf.attempts},
                      {"rotate", conf.rotate},
                      {"single_request", conf.singleRequest},
                      {"use_vc", conf.useVc},
                      {"edns0", conf.edns0},
                      {"no_aaaa", conf.noAaaa}};
    return jsonText(out);
}

// The share of busy loop threads at which starts that came late are the
// client's own doing: below it, its threads had room for them.
constexpr double lateStartsBusyShare = 0.5;
// The share of their run time the loop threads waited for a CPU, or of the
// machine's time the host took, at which late starts are the machine's
// other load's doing.
constexpr double delayedShare = 0.1;

// The scheduled lookups of a workload's rate stages, and those of them
// that started more than lateAfter late.
std::pair<int64_t, int64_t> lateStarts(const RecordContent& c) {
    int64_t started = 0, late = 0;
    for (const StageFigures& s : c.stages)
        if (s.kind == StageKind::rate) started += s.started, late += s.late;
    return {started, late};
}

std::string percent(double share) { return std::to_string(static_cast<int>(share * 100)) + " %"; }

// The series of one run: its seconds from the timer's start, each with
// the requests in flight at its end (all started so far less all
// finished).
std::map<int64_t, SeriesSecond> runSeries(std::vector<SecondCounts>& seconds, int64_t startMillis) {
    std::map<int64_t, SeriesSecond> series;
    int64_t inFlight = 0;
    for (size_t i = 0; i < seconds.size(); ++i) {
        SecondCounts& counts = seconds[i];
        // Carried over from second to second: 10 started and 4 finished leave 6, then 3 started
        // and 8 finished leave 1. Only the value stored is held at 0 or more; the running figure
        // itself is not.
        inFlight += counts.started - counts.finished;
        series[startMillis + static_cast<int64_t>(i) * 1000] = {std::move(counts), std::max<int64_t>(inFlight, 0)};
    }
    // The counts were moved out above, so the emptied elements are dropped and the detail the
    // caller moves on afterwards has no second copy of the series.
    seconds = {};
    return series;
}

// Folds one record's content into another's, field by field as the
// record's lists say. `first` while nothing has been folded in yet; a mean
// by threads weighs each side by its loop threads, `threads` and
// `otherThreads`.
class Merger {
public:
    explicit Merger(bool first, int64_t threads = 0, int64_t otherThreads = 0)
        : first_(first), threads_(static_cast<double>(threads)), otherThreads_(static_cast<double>(otherThreads)) {}
    // False once a checked sum or a histogram merge has failed, and it stays false. The folding
    // itself goes on, since each step does its work before it looks at ok_.
    bool ok() const { return ok_; }

    template <typename Body>
    void section(const char*, Need, Body&& body) {
        body();
    }
    void count(const char*, Need, Merge merge, const Metric&, int64_t& into, int64_t other) {
        switch (merge) {
            case Merge::sum: ok_ = addChecked(into, other) && ok_; break;
            case Merge::least: into = first_ ? other : std::min(into, other); break;
            case Merge::greatest: into = first_ ? other : std::max(into, other); break;
            default: break;  // the totals, folded as one before
        }
    }
    void number(const char*, Merge merge, const Metric&, double& into, double other) {
        if (merge == Merge::sum) {
            into += other;
        } else if (merge == Merge::byThreads) {
            const double threads = threads_ + otherThreads_;
            into = threads > 0 ? (into * threads_ + other * otherThreads_) / threads : 0;
        }
    }
    void text(const char*, Merge merge, Empty, std::string& into, const std::string& other) {
        if (first_ || (merge == Merge::first && into.empty()))
            into = other;
        else if (merge == Merge::same && into != other)
            into.clear();
    }
    void stageKind(const char*, StageKind& into, StageKind other) {
        if (first_)
            into = other;
        else if (into != other)
            into = StageKind::mixed;
    }
    void threshold(const char*, std::optional<int64_t>& into, const std::optional<int64_t>& other) {
        if (first_)
            into = other;
        else if (into != other)
            into.reset();
    }
    void time(const char* key, Merge merge, Empty, int64_t& into, int64_t other) {
        count(key, Need::optional, merge, unshown, into, other);
    }
    void object(const char* key, std::string& into, const std::string& other) {
        text(key, Merge::same, Empty::text, into, other);
    }
    void meanMs(const char*, StatsSnapshot&, const StatsSnapshot&) {}
    void copyOf(const char*, const char*, int64_t&, int64_t) {}
    void bound(const char*, int64_t&, int64_t) {}
    void distribution(const char*, Need, const Metric&, LatencyHistogram& into, const LatencyHistogram& other) {
        ok_ = into.merge(other) && ok_;
    }
    void keyedCounts(const char*, Empty, const Metric&, RunDetail::Counts& into, const RunDetail::Counts& other) {
        for (const auto& [key, count] : other) ok_ = addChecked(into[key], count) && ok_;
    }
    void smallCounts(const char*, SmallCounts& into, const SmallCounts& other) { ok_ = into.merge(other) && ok_; }
    void rcodes(const char*, const Metric&, std::array<int64_t, 16>& into, const std::array<int64_t, 16>& other) {
        for (size_t i = 0; i < into.size(); ++i) ok_ = addChecked(into[i], other[i]) && ok_;
    }
    void servers(const char*, std::map<std::string, resolver::ServerTally, std::less<>>& into,
                 const std::map<std::string, resolver::ServerTally, std::less<>>& other) {
        for (const auto& [server, tally] : other) {
            const bool known = into.contains(server);
            Merger each(!known);
            describeServer(each, into[server], tally);
            ok_ = each.ok() && ok_;
        }
    }
    void sometimes(const char*, Merge merge, int64_t& into, int64_t other) {
        if (merge == Merge::sum)
            ok_ = !__builtin_add_overflow(into, other, &into) && ok_;
        else
            into = std::max(into, other);
    }
    // The labels every run shares alike.
    void labels(const char*, Labels& into, const Labels& other) {
        if (first_) {
            into = other;
            return;
        }
        std::erase_if(into, [&](const auto& label) {
            const auto found = other.find(label.first);
            return found == other.end() || found->second != label.second;
        });
    }
    template <typename ByLabel>
    void byLabel(const char*, ByLabel& into, const ByLabel& other) {
        for (const auto& [key, values] : other)
            for (const auto& [value, counts] : values) ok_ = into[key][value].merge(counts) && ok_;
    }
    // Groups of the same label fold together; a label only the other has
    // is taken as it is.
    template <typename Describe, typename Group>
    void groups(const char*, Describe&& describe, std::vector<Group>& into, const std::vector<Group>& other) {
        foldAlike(
            into, other, [](const Group& a, const Group& b) { return a.label == b.label; }, describe);
    }
    template <typename ByEntry>
    void entrySeconds(const char*, ByEntry& into, const ByEntry& other) {
        for (const auto& [label, counts] : other) ok_ = into[label].merge(counts) && ok_;
    }
    // Rules of the same stage and text fold together.
    void rules(const char*, std::vector<RuleVerdict>& into, const std::vector<RuleVerdict>& other) {
        foldAlike(
            into, other,
            [](const RuleVerdict& a, const RuleVerdict& b) { return a.stage == b.stage && a.rule == b.rule; },
            [](auto& each, auto&... r) { describeRule(each, r...); });
    }
    void secondLatency(const char*, const char*, const char*, SecondCounts& into, const SecondCounts& other) {
        ok_ = into.latency.merge(other.latency) && ok_;
    }
    // Runs started within one second share their seconds: the series are
    // aligned on the wall clock's.
    void series(const char*, const char*, const char*, std::map<int64_t, SeriesSecond>& into,
                const std::map<int64_t, SeriesSecond>& other) {
        for (const auto& [at, second] : other) {
            Merger each(false);
            describeSecond(each, into[wallClockSecondOf(at)], second);
            ok_ = each.ok() && ok_;
        }
    }

private:
    // Each of `other` folded, as `describe` says, into the one of `into`
    // that is `alike`, or added where there is none.
    template <typename Item, typename Alike, typename Describe>
    void foldAlike(std::vector<Item>& into, const std::vector<Item>& other, Alike&& alike, Describe&& describe) {
        for (const Item& item : other) {
            auto found = std::find_if(into.begin(), into.end(), [&](const Item& i) { return alike(i, item); });
            if (found == into.end()) {
                into.push_back(item);
                continue;
            }
            Merger each(false);
            describe(each, *found, item);
            ok_ = each.ok() && ok_;
        }
    }

    bool first_;
    double threads_, otherThreads_;
    bool ok_ = true;
};

}  // namespace
}  // namespace record

const char* stageKindName(StageKind kind) {
    switch (kind) {
        case StageKind::slots: return "slots";
        case StageKind::rate: return "rate";
        case StageKind::mixed: break;
    }
    return "";
}

std::optional<StageKind> stageKindNamed(std::string_view name) {
    for (StageKind kind : {StageKind::mixed, StageKind::slots, StageKind::rate})
        if (name == stageKindName(kind)) return kind;
    return std::nullopt;
}

RecordContent runContent(RunFacts f) {
    RecordContent c;
    c.runs = 1;
    c.host = f.settings.host;
    c.slots = slotCount(f.settings.connections);
    c.seconds = f.settings.duration;
    c.thresholdMs = f.settings.limit;
    c.startMillis = f.startMillis;
    c.endMillis = f.endMillis;
    c.startAskedMillis = f.startAskedMillis;
    c.labels = std::move(f.labels);
    c.resolverName = std::move(f.resolverName);
    if (f.interruptedBy != 0) c.interruptedBy = strsignal(f.interruptedBy);
    c.transport = f.transport;
    c.ioUringFeatures = f.transportFeatures;
    c.loopThreads = f.loopThreads;
    // As the run's library read it; a mix's as glibc did.
    if (f.config)
        c.resolver = record::resolverConfig(*f.config,
                                            resolver::flavourNamed(c.resolverName).value_or(resolver::Flavour::glibc));
    c.totals = f.totals;
    c.inFlightAtStop = f.inFlightAtStop;
    c.series = record::runSeries(f.detail.seconds, f.startMillis);
    c.detail = std::move(f.detail);
    const double seconds = static_cast<double>(f.endMillis - f.startMillis) / 1000.0;
    const double threadSeconds = static_cast<double>(f.loopThreads) * seconds;
    c.loopBusy = threadSeconds > 0 ? f.loopCpuSeconds / threadSeconds : 0;
    c.loopWaiting = threadSeconds > 0 ? f.loopWaitSeconds / threadSeconds : 0;
    c.steal = f.steal;
    c.meanInFlight = f.meanInFlight;
    c.heldByUnfinished = f.heldByUnfinished;
    c.stages = std::move(f.stages);
    c.names = std::move(f.names);
    judgeClient(c);
    return c;
}

// The client set the numbers where its loop threads were nearly out of
// CPU, where it kept fewer requests in flight than the slots asked for, or
// where its scheduled starts came late while its loop threads were busy.
// Starts that came late while its threads waited for a CPU they were not
// given (the machine's other load, the host's steal) are said as that:
// the client was delayed, its own work did not set the numbers.
void judgeClient(RecordContent& c) {
    c.boundReason.clear();
    c.delayedReason.clear();
    const auto [started, late] = record::lateStarts(c);
    const bool lateStarts = started > 0 && late * 100 > started;
    const std::string lateText = std::to_string(late) + " of " + std::to_string(started) +
                                 " scheduled lookups started more than " + std::to_string(lateAfter.count()) +
                                 " ms late";
    if (c.loopBusy >= clientBoundShare) {
        c.boundReason = "the loop threads used " + record::percent(c.loopBusy) + " of their CPU time";
    } else if (c.slots > 0 && c.meanInFlight < clientBoundShare * static_cast<double>(c.slots) && c.totals.count > 0 &&
               c.totals.errCount < c.totals.count) {
        c.boundReason = "on average " + std::to_string(static_cast<int64_t>(c.meanInFlight)) + " of " +
                        std::to_string(c.slots) + " slots were in flight";
    } else if (lateStarts && c.loopBusy >= record::lateStartsBusyShare) {
        c.boundReason = lateText + " while the loop threads used " + record::percent(c.loopBusy) + " of their CPU time";
    }
    if (lateStarts && c.boundReason.empty() &&
        (c.loopWaiting >= record::delayedShare || c.steal >= record::delayedShare))
        c.delayedReason = lateText + " while the loop threads waited " + record::percent(c.loopWaiting) +
                          " of their run time for a CPU (host steal " + record::percent(c.steal) +
                          "): the machine's other load delayed the client";
    c.boundRuns = c.boundReason.empty() ? 0 : 1;
}

bool RecordContent::merge(const RecordContent& other) {
    const std::optional<StatsSnapshot> sum = combine({{totals, 0}, {other.totals, 0}});
    if (!sum) return false;
    totals = *sum;
    // A run's record counts under each of its labels; a merged record
    // brings its counts by label with it (the visitor folds those).
    // The library a run's lookups were made as counts as a label of its
    // own, unless the run's labels name one.
    Labels grouped = other.labels;
    if (!other.resolverName.empty()) grouped.try_emplace("resolver", other.resolverName);
    if (other.byLabel.empty())
        for (const auto& [key, value] : grouped) {
            int64_t expected = 0;
            for (const auto& [reason, count] : other.detail.expectedByReason) expected += count;
            const GroupCounts run{other.totals.count, other.totals.errCount, expected, other.detail.failuresByReason,
                                  other.detail.all};
            if (!byLabel[key][value].merge(run)) return false;
        }
    record::Merger merger(runs == 0, loopThreads, other.loopThreads);
    record::describeRecord(merger, *this, other);
    return merger.ok();
}

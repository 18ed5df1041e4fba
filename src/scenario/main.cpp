// resolvload-scenario: runs a scenario (a mix of names, stages of slots or
// of rates) through the same load engine as resolvload, and reports it as
// resolvload does, with its stages and names beside.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "bounded_file.hpp"
#include "companions/check.hpp"
#include "driver.hpp"
#include "interrupts.hpp"
#include "live_metrics.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "plan.hpp"
#include "process.hpp"
#include "quoted.hpp"
#include "record/record.hpp"
#include "report.hpp"
#include "request.hpp"
#include "resolver/config.hpp"
#include "resolver/local.hpp"
#include "scenario/figures.hpp"
#include "scenario/schedule.hpp"
#include "scenario/scenario.hpp"
#include "start_at.hpp"

namespace {

using namespace scenario;

void say(const std::string& line) { writeAll(2, "resolvload-scenario: " + line + "\n"); }

// The longest drain the resolver's settings give, where none is asked for.
constexpr std::chrono::seconds maxDrain{60};

// A rule that cannot be read is refused before the run, as a run whose
// verdict cannot be had is not worth its time.
std::string unreadableRule(const Scenario& s) {
    auto invalid = [&](const std::string& rule, const std::string& where) -> std::string {
        if (rule.empty()) return "";
        const companions::CheckOutcome outcome = companions::readCheck(rule);
        if (outcome.kind != companions::CheckOutcome::Kind::invalid) return "";
        return where + "check: " + ::quoted(outcome.clause) + ": " + shown(outcome.why);
    };
    if (std::string why = invalid(s.check, ""); !why.empty()) return why;
    for (const Stage& stage : s.stages)
        if (std::string why = invalid(stage.check, "stage " + shown(stage.label) + ": "); !why.empty()) return why;
    return "";
}

// The scenario in `path`, its name files read; nothing, said, where it
// cannot be had.
std::optional<Scenario> readScenario(const std::string& path) {
    std::vector<std::string> warnings;
    const std::optional<std::string> text = readBoundedFile(path, maxScenarioBytes, warnings);
    if (!text) {
        say("cannot read " + ::quoted(path) + ": " + unreadableReason(path, warnings));
        return std::nullopt;
    }
    std::string error;
    std::optional<Scenario> scenario = parseScenario(*text, error);
    const auto environment = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    if (!scenario || !substituteVariables(*scenario, environment, error)) {
        say(shown(path) + ": " + error);
        return std::nullopt;
    }
    if (std::string failed = loadNameFiles(*scenario, std::filesystem::path(path).parent_path().string());
        !failed.empty()) {
        say(failed);
        return std::nullopt;
    }
    if (std::string why = unreadableRule(*scenario); !why.empty()) {
        say(shown(path) + ": " + why);
        return std::nullopt;
    }
    return scenario;
}

bool sendsQueries(const Scenario& s, const resolver::SystemConfig& config) {
    return std::any_of(s.names.begin(), s.names.end(), [&](const NameEntry& e) {
        return e.kind != NameEntry::Kind::name || resolver::lookupSendsQueries(e.text, config);
    });
}

// A cap on lookups in flight above what the open-files limit allows is
// lowered to fit it, each such stage said once: its lookups would otherwise
// fail for want of a socket.
std::vector<std::string> fitToDescriptors(const Scenario& s, std::vector<Phase>& phases, int64_t most,
                                          int64_t descriptors) {
    std::vector<std::string> lines;
    std::vector<bool> said(s.stages.size(), false);
    for (Phase& p : phases) {
        if (p.kind != Stage::Kind::rate || p.maxInFlight <= most) continue;
        if (!said[static_cast<size_t>(p.stage)]) {
            said[static_cast<size_t>(p.stage)] = true;
            lines.push_back("stage " + shown(s.stages[static_cast<size_t>(p.stage)].label) + ": max_in_flight " +
                            std::to_string(p.maxInFlight) + " lowered to " + std::to_string(most) +
                            ", as the open-files limit is " + std::to_string(descriptors));
        }
        p.maxInFlight = most;
    }
    return lines;
}

// How the load is laid out: slots for the most any stage keeps in flight,
// and no more threads than the smallest cap, so that every thread's share
// of a cap is at least one.
struct Layout {
    int64_t slots = 0;
    int64_t threads = 1;
};

Layout layoutOf(const std::vector<Phase>& phases, bool queries) {
    int64_t most = 1, tightest = INT64_MAX;
    for (const Phase& p : phases) {
        if (p.kind == Stage::Kind::rate) {
            most = std::max(most, p.maxInFlight);
            tightest = std::min(tightest, p.maxInFlight);
        } else {
            most = std::max<int64_t>(most, static_cast<int64_t>(std::max(p.from, p.to)));
        }
    }
    return {most, loopThreads(availableCpus(), std::min(most, tightest), queries)};
}

// One line a second on standard error while the run goes on, read from the
// loops' statistics; it never touches a loop thread.
class Progress {
public:
    Progress(const Load& load, const std::vector<Phase>& phases, const Scenario& scenario)
        : load_(load), phases_(phases), scenario_(scenario), thread_([this] { run(); }) {}
    ~Progress() {
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    // A line for each second once the next has begun, and for the part of
    // a second the run ended in.
    void run() {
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
            const int64_t stage = stageAt(phases_, t + 0.5);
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
    // What the schedule asked of the second: its lookups, or the slots of
    // a closed loop as the second ends.
    std::string askedOf(int64_t stage, double t) const {
        if (stage > 0 && scenario_.stages[static_cast<size_t>(stage - 1)].kind == Stage::Kind::slots) {
            for (const Phase& p : phases_)
                if (p.stage == stage - 1 && p.start <= t + 0.5 && t + 0.5 < p.start + p.length)
                    return std::to_string(slotsAt(p, t + 1 - p.start)) + " slots";
            return "0 slots";
        }
        return std::to_string(std::llround(askedBetween(phases_, t, t + 1))) + "/s";
    }

    const Load& load_;
    const std::vector<Phase>& phases_;
    const Scenario& scenario_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// The verdict: the whole run's rule and each stage's. 0 when all held, 1
// when one failed (each failure said).
int verdict(const Scenario& s, const RecordContent& content) {
    int status = 0;
    auto judge = [&](const std::string& rule, const std::string& where, companions::CheckFacts facts) {
        if (rule.empty()) return;
        facts.clientBound = content.clientBound();
        const companions::CheckOutcome outcome = companions::evaluateCheck(rule, facts);
        if (outcome.kind == companions::CheckOutcome::Kind::held) {
            writeAll(1, "check held: " + where + shown(rule) + "\n");
            return;
        }
        writeAll(1, "check failed: " + where + shown(outcome.clause) + " (" + shown(outcome.why) + ")\n");
        status = 1;
    };
    judge(s.check, "", companions::checkFactsOf(content));
    for (const StageFigures& stage : content.stages)
        for (const Stage& asked : s.stages)
            if (asked.label == stage.label)
                judge(asked.check, "stage " + shown(stage.label) + ": ", companions::checkFactsOf(stage));
    return status;
}

struct Run {
    const Command& command;
    const Scenario& scenario;
    const std::vector<Phase>& phases;
    const resolver::SystemConfig& config;
    uint64_t seed = 0;
    int64_t startAskedMillis = 0;  // RESOLVLOAD_START_AT's moment, or 0
    Labels labels;                 // RESOLVLOAD_LABELS
};

// The settings a record of the scenario's run shows: its one name, if it
// has one, its slots, if they are one number, its length.
Settings settingsOf(const Scenario& s) {
    Settings settings;
    settings.host = s.names.size() == 1 && s.names[0].kind == NameEntry::Kind::name ? s.names[0].text : "";
    // A closed loop's slots say how many should be in flight; a scenario
    // whose stages ask for other numbers has no such one number.
    const bool flat = std::all_of(s.stages.begin(), s.stages.end(), [&](const Stage& st) {
        return st.kind == Stage::Kind::slots && st.from == st.to && st.from == s.stages[0].from;
    });
    settings.connections = flat ? static_cast<int64_t>(s.stages[0].from) : 0;
    settings.duration = static_cast<int64_t>(std::ceil(s.length()));
    settings.limit = s.thresholdMs;
    return settings;
}

// The run's content: as a resolvload record's, with the stages and the
// names beside.
RecordContent contentOf(const Run& run, Load& load, const StatsSnapshot& stats, int64_t startMillis,
                        const std::vector<std::unique_ptr<ThreadStarts>>& starts, double ranSeconds) {
    const Scenario& s = run.scenario;
    std::vector<StageFigures> stages = stageFigures(s, run.phases, load.detail(), starts, ranSeconds);
    std::vector<EntryFigures> names = entryFigures(s, load.detail(), starts);
    RunFacts facts = load.takeFacts(settingsOf(s), run.config, startMillis, stats);
    facts.startAskedMillis = run.startAskedMillis;
    facts.labels = run.labels;
    RecordContent content = runContent(std::move(facts));
    content.scenario = run.command.file;
    content.seed = std::to_string(run.seed);
    content.stages = std::move(stages);
    content.names = std::move(names);
    for (auto& [at, second] : content.series)
        second.stage = stageAt(run.phases, static_cast<double>(at - startMillis) / 1000.0 + 0.5);
    judgeClient(content);
    return content;
}

void printFigures(const RecordContent& content) {
    std::string text;
    for (const StageFigures& stage : content.stages) text += stageLine(stage);
    if (content.names.size() > 1)
        for (const EntryFigures& entry : content.names) text += entryLine(entry, content.totals.count);
    for (const std::string& line : failureLines(content.detail.failuresByReason)) text += line;
    for (const std::string& line : failureLines(content.detail.expectedByReason, "failed as expected")) text += line;
    writeAll(1, text);
}

// How long the lookups in flight after the last stage are given to end:
// the scenario's drain_seconds, or the longest any of its lookups can take
// under the resolver's settings and a second more, held at a minute.
std::chrono::nanoseconds drainLength(const Scenario& s, const resolver::ResolvConf& conf) {
    if (s.drainSeconds)
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*s.drainSeconds));
    std::chrono::seconds longest{0};
    for (const NameEntry& entry : s.names) {
        // A pattern's labels add no dots; a file's names may have any.
        std::string name = entry.kind == NameEntry::Kind::file ? "x" : entry.text;
        if (entry.kind == NameEntry::Kind::pattern) name = entry.patternParts.front() + "x" + entry.patternParts.back();
        longest = std::max(longest, resolver::longestLookup(name, conf));
    }
    return std::min<std::chrono::nanoseconds>(longest + std::chrono::seconds(1), maxDrain);
}

int runScenario(const Run& run, resolver::Transport transport, std::optional<OutputFile>& record,
                LiveMetricsAsked& metrics) {
    const Layout layout = layoutOf(run.phases, sendsQueries(run.scenario, run.config));
    std::vector<std::unique_ptr<ThreadStarts>> starts;
    for (int64_t i = 0; i < layout.threads; ++i)
        starts.push_back(std::make_unique<ThreadStarts>(run.scenario.stages.size(), run.scenario.names.size()));
    LoadOptions options;
    options.slots = layout.slots;
    options.threads = layout.threads;
    options.transport = transport;
    options.detailed = true;
    for (const resolver::NameServer& server : run.config.resolv.servers) options.serverNames.push_back(server.text);
    uint32_t made = 0;
    PolicyMaker policies = [&]() -> std::unique_ptr<StartPolicy> {
        const uint32_t thread = made++;
        return std::make_unique<SchedulePolicy>(run.phases, run.scenario.names, run.seed, thread,
                                                static_cast<uint32_t>(layout.threads), *starts[thread]);
    };
    FirstFailureLines lines;
    const resolver::SystemConfig& config = run.config;
    options.limit = run.scenario.thresholdMs;
    auto load =
        std::make_unique<Load>(std::move(options), policies,
                               [&config, &lines](const Order& order, resolver::NetContext& net, RunStats& stats) {
                                   return requestTask(order, stats, config, net, &lines);
                               });
    const bool progress = run.command.progress.value_or(isatty(2) == 1);
    const int interruptFd = interrupts::beginRun();
    const int64_t startMillis = wallClockMillis();
    const Settings settings = settingsOf(run.scenario);
    serveRunSoFar(metrics, *load, settings, run.config, startMillis, run.labels);
    const auto length =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(run.scenario.length()));
    StatsSnapshot stats;
    {
        std::optional<Progress> lines;
        if (progress) lines.emplace(*load, run.phases, run.scenario);
        stats = load->run(runDeadlineAfter(length), interruptFd, drainLength(run.scenario, run.config.resolv));
    }
    interrupts::endRun();
    if (!load->failure().empty()) {
        say(load->failure());
        if (record) record->discard();
        _exit(1);
    }
    if (!load->warning().empty()) say(load->warning());
    printReport(stats);
    const double ran = static_cast<double>(wallClockMillis() - startMillis) / 1000.0;
    try {
        const RecordContent content = contentOf(run, *load, stats, startMillis, starts, ran);
        printFigures(content);
        int status = verdict(run.scenario, content);
        if (record) {
            if (std::optional<std::string> failed = writeRunRecord(*record, mergedRecordText(content))) {
                say(*failed);
                status = 1;
            }
        }
        lingerWithFinalFigures(metrics, content);
        if (load->interruptedBy()) status = 128 + load->interruptedBy();
        _exit(status);
    } catch (const std::bad_alloc&) {
        writeAll(2, "resolvload-scenario: no figures or record: memory ran out while making them\n");
        if (record) record->discard();
        _exit(load->interruptedBy() ? 128 + load->interruptedBy() : 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    reserveStack();
    interrupts::install();
    std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    const Command command = parseArguments(arguments);
    if (command.kind == Command::Kind::help) {
        writeAll(1, usage());
        return 0;
    }
    if (command.kind == Command::Kind::error) {
        writeAll(2, command.diagnostics);
        return 2;
    }
    const std::optional<Scenario> scenario = readScenario(command.file);
    if (!scenario) return 2;
    const int64_t descriptors = raiseOpenFileLimit();
    const int64_t mostInFlight = std::max<int64_t>(descriptors - descriptorsKept, 1);
    std::vector<Phase> phases = phasesOf(*scenario, scenario->maxInFlight.value_or(mostInFlight));
    for (const std::string& line : fitToDescriptors(*scenario, phases, mostInFlight, descriptors)) say(line);
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    if (command.kind == Command::Kind::plan) {
        writeAll(1, planText(*scenario, phases, layoutOf(phases, sendsQueries(*scenario, config)).threads));
        return 0;
    }
    for (const std::string& warning : config.warnings) say(warning);
    const resolver::TransportChoice transport =
        resolver::chooseTransport(resolver::parseTransportWish(std::getenv("RESOLVLOAD_TRANSPORT")));
    if (!transport.error.empty()) {
        say(transport.error);
        return 2;
    }
    const char* recordEnv = std::getenv("RESOLVLOAD_RECORD");
    const std::string recordPath = !command.recordPath.empty() ? command.recordPath : recordEnv ? recordEnv : "";
    std::optional<OutputFile> record;
    if (!recordPath.empty()) {
        record.emplace(recordPath);
        if (std::optional<std::string> cannot = record->reserve()) {
            say(*cannot);
            return 2;
        }
    }
    if (const char* cpus = std::getenv("RESOLVLOAD_CPUS"); cpus && *cpus && !parseCpuCount(cpus)) {
        say(cpuCountWrong);
        return 2;
    }
    std::string labelsWrong;
    std::optional<Labels> labels =
        parseLabels(std::getenv("RESOLVLOAD_LABELS") ? std::getenv("RESOLVLOAD_LABELS") : "", labelsWrong);
    if (!labels) {
        say("RESOLVLOAD_LABELS: " + labelsWrong);
        return 2;
    }
    // Before any thread: room for every lookup the run may keep in flight.
    growDescriptorTable(layoutOf(phases, sendsQueries(*scenario, config)).slots + descriptorsKept);
    // Live metrics listen before the run, so that an address that cannot
    // be had refuses it.
    LiveMetricsAsked metrics;
    if (!openLiveMetrics("resolvload-scenario", metrics)) return 2;
    int64_t startAskedMillis = 0;
    if (const char* startAt = std::getenv("RESOLVLOAD_START_AT"); startAt && *startAt) {
        const StartWait wait = startWait(startAt, wallClockMillis());
        if (!wait.error.empty()) {
            say(wait.error);
            return 2;
        }
        startAskedMillis = parseUtcTime(startAt).value_or(0);
        sleepUntilWallClock(wallClockMillis() + wait.waitMillis);
    }
    // A seed chosen here is said, so that the run's names can be had again.
    const std::optional<uint64_t> seedAsked = command.seed ? command.seed : scenario->seed;
    const uint64_t seed = seedAsked.value_or(std::random_device{}());
    if (!seedAsked)
        say("seed " + std::to_string(seed) + " (--seed " + std::to_string(seed) + " repeats this run's names)");
    return runScenario(Run{command, *scenario, phases, config, seed, startAskedMillis, std::move(*labels)},
                       transport.transport, record, metrics);
}

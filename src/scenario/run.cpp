#include "scenario/run.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "companions/check.hpp"
#include "load/request.hpp"
#include "output.hpp"
#include "plan.hpp"
#include "quoted.hpp"
#include "resolver/local.hpp"
#include "run/process.hpp"
#include "scenario/progress.hpp"
#include "scenario/scenario.hpp"
#include "scenario/schedule.hpp"

namespace scenario {

namespace {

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
std::optional<Scenario> readScenario(const std::string& path, const Shell& shell) {
    std::string error;
    std::optional<Scenario> scenario = readScenarioFile(path, error);
    if (!scenario) {
        shell.say(error);
        return std::nullopt;
    }
    if (std::string failed = loadNameFiles(*scenario, std::filesystem::path(path).parent_path().string());
        !failed.empty()) {
        shell.say(failed);
        return std::nullopt;
    }
    if (std::string why = unreadableRule(*scenario); !why.empty()) {
        shell.say(shown(path) + ": " + why);
        return std::nullopt;
    }
    return scenario;
}

bool sendsQueries(const Scenario& s, const resolver::SystemConfig& config) {
    return std::any_of(s.names.begin(), s.names.end(), [&](const NameEntry& e) {
        if (e.kind != NameEntry::Kind::name) return true;
        if (e.resolver) return resolver::lookupSendsQueries(e.text, config, *e.resolver);
        return std::any_of(s.stages.begin(), s.stages.end(), [&](const Stage& stage) {
            return resolver::lookupSendsQueries(e.text, config, stage.resolver.value_or(resolver::Flavour::glibc));
        });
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

Layout layoutOf(const std::vector<Phase>& phases, int64_t cpus, bool queries) {
    int64_t most = 1, tightest = INT64_MAX;
    for (const Phase& p : phases) {
        if (p.kind == Stage::Kind::rate) {
            most = std::max(most, p.maxInFlight);
            tightest = std::min(tightest, p.maxInFlight);
        } else {
            most = std::max<int64_t>(most, static_cast<int64_t>(std::max(p.from, p.to)));
        }
    }
    return {most, loopThreads(cpus, std::min(most, tightest), queries)};
}

// The rules the run is judged by: the whole run's, then each stage's.
std::vector<RuleVerdict> rulesOf(const Scenario& s) {
    std::vector<RuleVerdict> rules;
    auto add = [&](const std::string& stage, const std::string& rule) {
        if (rule.empty()) return;
        rules.emplace_back();
        rules.back().stage = stage;
        rules.back().rule = rule;
    };
    add("", s.check);
    for (const Stage& stage : s.stages) add(stage.label, stage.check);
    return rules;
}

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
// under the resolver's settings, as each library whose lookups the run
// makes reads and spends them, and a second more, held at a minute.
std::chrono::nanoseconds drainLength(const Scenario& s, const resolver::SystemConfig& config) {
    if (s.drainSeconds)
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*s.drainSeconds));
    std::vector<resolver::Flavour> flavours;
    for (const Stage& stage : s.stages) flavours.push_back(stage.resolver.value_or(resolver::Flavour::glibc));
    std::chrono::seconds longest{0};
    for (const NameEntry& entry : s.names) {
        // A pattern's labels add no dots; a file's names may have any.
        std::string name = entry.kind == NameEntry::Kind::file ? "x" : entry.text;
        if (entry.kind == NameEntry::Kind::pattern) name = entry.patternParts.front() + "x" + entry.patternParts.back();
        for (resolver::Flavour flavour : entry.resolver ? std::vector{*entry.resolver} : flavours)
            longest =
                std::max(longest, resolver::longestLookup(name, config.resolvOf(flavour), resolver::rulesOf(flavour)));
    }
    return std::min<std::chrono::nanoseconds>(longest + std::chrono::seconds(1), maxDrain);
}

// What a run is: the command, the scenario and its phases, the machine's
// configuration, the layout and the seed of its names.
// A stage that names no library makes its lookups as the environment's.
void takeDefaultResolver(Scenario& scenario, std::vector<Phase>& phases, resolver::Flavour flavour) {
    for (Stage& stage : scenario.stages)
        if (!stage.resolver) stage.resolver = flavour;
    for (Phase& phase : phases) phase.flavour = *scenario.stages[static_cast<size_t>(phase.stage)].resolver;
}

// Whose lookups the run made: one library's name, or "mixed".
std::string resolverNameOf(const Scenario& scenario) {
    std::optional<resolver::Flavour> one;
    bool mixed = false;
    const auto take = [&](resolver::Flavour flavour) {
        if (one && *one != flavour) mixed = true;
        one = flavour;
    };
    for (const Stage& stage : scenario.stages) take(stage.resolver.value_or(resolver::Flavour::glibc));
    for (const NameEntry& entry : scenario.names)
        if (entry.resolver) take(*entry.resolver);
    if (mixed) return "mixed";
    return std::string(resolver::flavourName(one.value_or(resolver::Flavour::glibc)));
}

struct Run {
    const Command& command;
    const Scenario& scenario;
    const std::vector<Phase>& phases;
    const resolver::SystemConfig& config;
    Layout layout;
    uint64_t seed = 0;
};

// The run's content: as a resolvload record's, with the stages and the
// names beside.
RecordContent contentOf(const Run& run, RunFacts facts, const std::vector<std::unique_ptr<ThreadStarts>>& starts) {
    const Scenario& s = run.scenario;
    const double ranSeconds = static_cast<double>(wallClockMillis() - facts.startMillis) / 1000.0;
    facts.stages = stageFigures(s, run.phases, facts.detail, starts, ranSeconds);
    facts.names = entryFigures(s, facts.detail, starts);
    facts.resolverName = resolverNameOf(s);
    const int64_t startMillis = facts.startMillis;
    RecordContent content = runContent(std::move(facts));
    content.scenario = run.command.file;
    content.seed = std::to_string(run.seed);
    // Each second's place in the schedule, at its middle, and what fell due in it.
    for (auto& [at, second] : content.series) {
        const double t = static_cast<double>(at - startMillis) / 1000.0;
        const SchedulePlace place = placeAt(run.phases, t + 0.5);
        second.stage = place.stage;
        second.burst = place.burst;
        second.pause = place.pause ? 1 : 0;
        second.due = dueBetween(run.phases, t, t + 1);
        // Each entry's part of the second, under its label.
        const auto index = static_cast<size_t>(std::max<int64_t>((at - startMillis) / 1000, 0));
        if (index >= content.detail.entrySeconds.size()) continue;
        std::vector<SecondCounts>& entries = content.detail.entrySeconds[index];
        for (size_t e = 0; e < entries.size() && e < content.names.size(); ++e)
            if (entries[e].finished > 0) second.byEntry[content.names[e].label] = std::move(entries[e]);
    }
    content.detail.entrySeconds = {};
    content.rules = companions::judgeRules(rulesOf(s), content);
    return content;
}

[[noreturn]] void runScenario(const Run& run, Shell& shell) {
    std::vector<std::unique_ptr<ThreadStarts>> starts;
    for (int64_t i = 0; i < run.layout.threads; ++i)
        starts.push_back(std::make_unique<ThreadStarts>(run.scenario.stages.size(), run.scenario.names.size()));
    LoadOptions options{run.layout.slots,
                        run.layout.threads,
                        run.scenario.thresholdMs,
                        shell.environment().transport.transport,
                        shell.environment().transport.ringFeatures,
                        true,
                        serverNamesOf(run.config)};
    uint32_t made = 0;
    PolicyMaker policies = [&]() -> std::unique_ptr<StartPolicy> {
        const uint32_t thread = made++;
        return std::make_unique<SchedulePolicy>(run.phases, run.scenario.names, run.seed, thread,
                                                static_cast<uint32_t>(run.layout.threads), *starts[thread]);
    };
    FirstFailureLines lines;
    const resolver::SystemConfig& config = run.config;
    Load load(std::move(options), policies,
              [&config, &lines](const Order& order, resolver::NetContext& net, RunStats& stats) {
                  return requestTask(order, stats, config, net, &lines);
              });
    const auto length =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(run.scenario.length()));
    StatsSnapshot stats;
    {
        std::optional<Progress> progress;
        if (run.command.progress.value_or(isatty(2) == 1)) progress.emplace(load, run.phases, run.scenario);
        stats =
            shell.run(load, settingsOf(run.scenario), runDeadlineAfter(length), drainLength(run.scenario, run.config),
                      [&](RunFacts facts) { return contentOf(run, std::move(facts), starts); });
    }
    RunEnding ending;
    ending.content = [&](RunFacts facts) { return contentOf(run, std::move(facts), starts); };
    ending.show = [&](const RecordContent& content) {
        printFigures(content);
        writeAll(1, companions::verdictText(content.rules));
        const bool failed = std::any_of(content.rules.begin(), content.rules.end(),
                                        [](const RuleVerdict& rule) { return rule.failedRuns > 0; });
        return failed ? shell.environment().failedRuleStatus : 0;
    };
    ending.lost = "no figures or record";
    ending.lostPronoun = "them";
    shell.finish(load, stats, ending);
}

}  // namespace

int carryOut(const Command& command, Shell& shell) {
    std::optional<Scenario> scenario = readScenario(command.file, shell);
    if (!scenario) return 2;
    const int64_t mostInFlight = std::max<int64_t>(shell.descriptors() - descriptorsKept, 1);
    std::vector<Phase> phases = phasesOf(*scenario, scenario->maxInFlight.value_or(mostInFlight));
    for (const std::string& line : fitToDescriptors(*scenario, phases, mostInFlight, shell.descriptors()))
        shell.say(line);
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    if (const int refused = shell.readEnvironment(config)) return refused;
    takeDefaultResolver(*scenario, phases, shell.environment().flavour);
    const Layout layout = layoutOf(phases, shell.cpus(), sendsQueries(*scenario, config));
    if (command.kind == Command::Kind::plan) {
        writeAll(1, planText(*scenario, phases, layout.threads));
        return 0;
    }
    if (const int refused = shell.prepare(command.recordPath, layout.slots)) return refused;
    // A seed chosen here is said, so that the run's names can be had again.
    const std::optional<uint64_t> seedAsked = command.seed ? command.seed : scenario->seed;
    const uint64_t seed = seedAsked.value_or(std::random_device{}());
    if (!seedAsked)
        shell.say("seed " + std::to_string(seed) + " (--seed " + std::to_string(seed) + " repeats this run's names)");
    runScenario(Run{command, *scenario, phases, config, layout, seed}, shell);
}

}  // namespace scenario

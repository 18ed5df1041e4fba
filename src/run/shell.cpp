#include "run/shell.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "output.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "run/facts.hpp"
#include "run/interrupts.hpp"
#include "run/process.hpp"

Shell::Shell(std::string program) : program_(std::move(program)) {
    openStandardDescriptors();
    reserveStack();
    interrupts::install();
    descriptors_ = raiseOpenFileLimit();
}

void Shell::say(std::string_view line) const {
    std::string text = program_;
    text.append(": ").append(line).append("\n");
    writeAll(2, text);
}

int Shell::readEnvironment(const resolver::SystemConfig& config) {
    config_ = &config;
    for (const std::string& warning : config.warnings) say(warning);
    EnvironmentRead read = readRunEnvironment(std::getenv, wallClockMillis());
    if (!read.environment) {
        say(read.refusal);
        return read.status;
    }
    environment_ = std::move(read.environment);
    return 0;
}

int64_t Shell::cpus() const { return availableCpus(environment_->cpus); }

int Shell::prepare(const std::string& recordPath, int64_t slots) {
    // The run record, when one is asked for, must be possible before any
    // load: a run whose record is lost cannot be repeated for free. It is
    // made now, so that its writing needs no descriptor the run's sockets
    // may take.
    const std::string& path = recordPath.empty() ? environment_->recordPath : recordPath;
    if (!path.empty()) {
        record_.emplace(path);
        if (std::optional<std::string> cannot = record_->reserve()) {
            say(*cannot);
            return 2;
        }
    }
    // Before any thread: room for a socket for every request in flight.
    growDescriptorTable(slots + descriptorsKept);
    // Live metrics listen before the run, so that an address that cannot
    // be had refuses it.
    if (environment_->metrics) {
        std::string error;
        metrics_ = LiveMetrics::listen(*environment_->metrics, error);
        if (!metrics_) {
            say(std::string(metricsVariable) + ": " + error);
            return 2;
        }
    }
    // A fleet's pods start their timers together at RESOLVLOAD_START_AT;
    // until then a signal ends the process at once, with no report.
    if (environment_->startAtMillis) sleepUntilWallClock(*environment_->startAtMillis);
    return 0;
}

StatsSnapshot Shell::run(Load& load, Settings settings, const timespec& deadline, std::chrono::nanoseconds drain,
                         std::function<RecordContent(RunFacts)> content) {
    settings_ = std::move(settings);
    const int interruptFd = interrupts::beginRun();
    startMillis_ = wallClockMillis();
    if (metrics_)
        metrics_->serve([this, &load, labels = environment_->labels, content = std::move(content)](bool openMetrics) {
            RunFacts facts = factsSoFar(load, settings_, *config_, startMillis_);
            facts.labels = labels;
            facts.resolverName = resolver::flavourName(environment_->flavour);
            return liveMetricsText(content ? content(std::move(facts)) : runContent(std::move(facts)), openMetrics);
        });
    // The run timer starts before the first request does.
    const StatsSnapshot stats = load.run(deadline, interruptFd, drain);
    // From here a signal ends the process at once: the report and the
    // record never wait on anything that SIGTERM cannot end.
    interrupts::endRun();
    return stats;
}

void Shell::finish(Load& load, const StatsSnapshot& stats, const RunEnding& ending) {
    if (!load.failure().empty()) {
        // A loop thread could not run: there is no whole run to report.
        say(load.failure());
        if (record_) record_->discard();
        _exit(1);
    }
    if (!load.warning().empty()) say(load.warning());
    printReport(stats);
    if (environment_->firstErrorLines)
        for (std::string line : failureLines(failureLines_.counts())) {
            line.pop_back();
            say(line);
        }
    int status = 0;
    if (record_ || metrics_ || ending.show) {
        const std::optional<RecordContent> content = contentOf(load, stats, ending);
        if (!content) {
            if (record_ || ending.show) status = 1;
        } else {
            try {
                if (ending.show) status = ending.show(*content);
            } catch (const std::bad_alloc&) {
                sayMemoryRanOut(ending, "making");
                status = 1;
            }
            if (record_ && writeRecord(*content, ending) != 0) status = 1;
            if (metrics_) {
                metrics_->settle(*content);
                // A signal ends the process before the linger is over, as
                // any signal now does.
                timespec left{environment_->lingerSeconds, 0};
                while (nanosleep(&left, &left) != 0 && errno == EINTR) {
                }
            }
        }
    }
    // An interrupted run is reported, and its status still says so, as the
    // signal's default action would have: 128 + its number.
    if (load.interruptedBy()) status = 128 + load.interruptedBy();
    if (record_) record_->discard();  // where it could not be written
    // The load is abandoned with the process, its threads with it.
    _exit(status);
}

// Said without asking for memory, which has just run out.
void Shell::sayMemoryRanOut(const RunEnding& ending, const char* doing) const {
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s: %s: memory ran out while %s %s\n", program_.c_str(),
                                     ending.lost, doing, ending.lostPronoun);
    if (length > 0) writeAll(2, std::string_view(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1)));
}

// What the record and the final metrics show, made whole in memory first;
// where that memory cannot be had, the run's report stands and the record
// is refused with one line, written without asking for memory.
std::optional<RecordContent> Shell::contentOf(Load& load, const StatsSnapshot& stats, const RunEnding& ending) const {
    if (load.detailLost()) {
        sayMemoryRanOut(ending, "gathering");
        return std::nullopt;
    }
    try {
        RunFacts facts = finalFacts(load, settings_, *config_, startMillis_, stats);
        facts.startAskedMillis = environment_->startAtMillis.value_or(0);
        facts.labels = environment_->labels;
        facts.resolverName = resolver::flavourName(environment_->flavour);
        return ending.content ? ending.content(std::move(facts)) : runContent(std::move(facts));
    } catch (const std::bad_alloc&) {
        sayMemoryRanOut(ending, "making");
        return std::nullopt;
    }
}

// 0, or 1 when the record cannot be written.
int Shell::writeRecord(const RecordContent& content, const RunEnding& ending) const {
    try {
        if (std::optional<std::string> failed = writeRunRecord(*record_, mergedRecordText(content))) {
            say(*failed);
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        sayMemoryRanOut(ending, "making");
        return 1;
    }
}

// resolvload: keeps up to -c resolutions of one host name in flight for -d
// seconds and reports how they went.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "driver.hpp"
#include "interrupts.hpp"
#include "labels.hpp"
#include "live_metrics.hpp"
#include "plan.hpp"
#include "output_file.hpp"
#include "record/record.hpp"
#include "output.hpp"
#include "process.hpp"
#include "resolver/config.hpp"
#include "settings.hpp"
#include "start_at.hpp"
#include "report.hpp"
#include "stats.hpp"

namespace {

// What the record and the final metrics show, made whole in memory first;
// where that memory cannot be had, the run's report stands and the record
// is refused with one line, written without asking for memory.
std::optional<RecordContent> finalContent(Load& load, const Settings& settings, const resolver::SystemConfig& config,
                                          int64_t startMillis, int64_t startAskedMillis, Labels labels,
                                          const StatsSnapshot& stats) {
    if (load.detailLost()) {
        writeAll(2, "resolvload: no record: memory ran out while gathering it\n");
        return std::nullopt;
    }
    try {
        RunFacts facts = load.takeFacts(settings, config, startMillis, stats);
        facts.startAskedMillis = startAskedMillis;
        facts.labels = std::move(labels);
        return runContent(std::move(facts));
    } catch (const std::bad_alloc&) {
        writeAll(2, "resolvload: no record: memory ran out while making it\n");
        return std::nullopt;
    }
}

// 0, or 1 when the record cannot be written.
int writeRecord(const OutputFile& record, const RecordContent& content) {
    try {
        if (std::optional<std::string> failed = writeRunRecord(record, mergedRecordText(content))) {
            writeAll(2, "resolvload: " + *failed + "\n");
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        writeAll(2, "resolvload: no record: memory ran out while making it\n");
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors();
    reserveStack();
    interrupts::install();
    const Settings settings = parseSettings(argc, argv);
    raiseOpenFileLimit();
    // Before any thread: room for a socket for every slot.
    growDescriptorTable(slotCount(settings.connections) + descriptorsKept);
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    for (const std::string& warning : config.warnings) writeAll(2, "resolvload: " + warning + "\n");
    const resolver::TransportChoice transport =
        resolver::chooseTransport(resolver::parseTransportWish(std::getenv("RESOLVLOAD_TRANSPORT")));
    if (!transport.error.empty()) {
        writeAll(2, "resolvload: " + transport.error + "\n");
        // A value that is none is a usage error, as every bad environment
        // value is; a transport that cannot be had here is not.
        return transport.misread ? 2 : 1;
    }
    // The run record, when one is asked for, must be possible before any
    // load: a run whose record is lost cannot be repeated for free. It is
    // made now, so that its writing needs no descriptor the run's sockets
    // may take.
    const char* recordPath = std::getenv("RESOLVLOAD_RECORD");
    std::optional<OutputFile> record;
    if (recordPath && *recordPath) {
        record.emplace(recordPath);
        if (std::optional<std::string> cannot = record->reserve()) {
            writeAll(2, "resolvload: " + *cannot + "\n");
            return 2;
        }
    }
    // A fleet's pods start their timers together at RESOLVLOAD_START_AT;
    // until then a signal ends the process at once, with no report.
    if (const char* cpus = std::getenv("RESOLVLOAD_CPUS"); cpus && *cpus && !parseCpuCount(cpus)) {
        writeAll(2, std::string("resolvload: ") + cpuCountWrong + "\n");
        return 2;
    }
    std::string labelsWrong;
    std::optional<Labels> labels =
        parseLabels(std::getenv("RESOLVLOAD_LABELS") ? std::getenv("RESOLVLOAD_LABELS") : "", labelsWrong);
    if (!labels) {
        writeAll(2, "resolvload: RESOLVLOAD_LABELS: " + labelsWrong + "\n");
        return 2;
    }
    // Live metrics listen before the run, so that an address that cannot
    // be had refuses it.
    LiveMetricsAsked metrics;
    if (!openLiveMetrics("resolvload", metrics)) return 2;
    int64_t startAskedMillis = 0;
    if (const char* startAt = std::getenv("RESOLVLOAD_START_AT"); startAt && *startAt) {
        const StartWait wait = startWait(startAt, wallClockMillis());
        if (!wait.error.empty()) {
            writeAll(2, "resolvload: " + wait.error + "\n");
            return 2;
        }
        startAskedMillis = parseUtcTime(startAt).value_or(0);
        sleepUntilWallClock(wallClockMillis() + wait.waitMillis);
    }
    const int interruptFd = interrupts::beginRun();
    std::unique_ptr<Load> load =
        makeLoad(settings, config, transport.transport, record.has_value() || metrics.server != nullptr);
    const int64_t startMillis = wallClockMillis();
    serveRunSoFar(metrics, *load, settings, config, startMillis, *labels);
    // The run timer starts before the first request does.
    const StatsSnapshot stats = load->run(runDeadline(settings.duration), interruptFd);
    // From here a signal ends the process at once: the report and the
    // record never wait on anything that SIGTERM cannot end.
    interrupts::endRun();
    if (!load->failure().empty()) {
        // A loop thread could not run: there is no whole run to report.
        writeAll(2, "resolvload: " + load->failure() + "\n");
        if (record) record->discard();
        _exit(1);
    }
    if (!load->warning().empty()) writeAll(2, "resolvload: " + load->warning() + "\n");
    printReport(stats);
    int status = 0;
    if (record || metrics.server) {
        const std::optional<RecordContent> content =
            finalContent(*load, settings, config, startMillis, startAskedMillis, std::move(*labels), stats);
        if (record) status = content ? writeRecord(*record, *content) : 1;
        if (content) lingerWithFinalFigures(metrics, *content);
    }
    // An interrupted run is reported, and its status still says so, as the
    // signal's default action would have: 128 + its number.
    if (load->interruptedBy()) status = 128 + load->interruptedBy();
    if (record) record->discard();  // where it could not be written
    // Requests still in flight are not waited for: the load is abandoned
    // with the process, its threads with it.
    _exit(status);
}

// resolvload-sweep: runs resolvload once per slot count and writes the
// capacity curve of the resolver stack: a CSV file, an aligned table and,
// where gnuplot is installed, a picture.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_file.hpp"
#include "quoted.hpp"
#include "scenario/scenario.hpp"

#include "companions/gnuplot.hpp"
#include "companions/sweep.hpp"
#include "json_text.hpp"
#include "output.hpp"
#include "output_file.hpp"
#include "plan.hpp"
#include "record/record.hpp"
#include "report.hpp"
#include "resolver/config.hpp"
#include "resolver/local.hpp"
#include "run/environment.hpp"
#include "run/process.hpp"

namespace {

using companions::Step;

volatile sig_atomic_t interrupted = 0;
volatile pid_t runningChild = 0;

void onSignal(int) {
    interrupted = 1;
    if (runningChild > 0) kill(runningChild, SIGTERM);
}

void catchSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART: a read in progress returns
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void say(const std::string& text) { writeAll(2, "resolvload-sweep: " + text + "\n"); }

// A program of this package beside this one when it is there, else from
// PATH: resolvload for steps of slots, resolvload-scenario for rates.
std::string programPath(const std::string& name) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

std::string defaultDirectory() {
    char stamp[32];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("resolvload-sweep-") + stamp;
}

// Replaces `name` in `dir` whole: a reader, or an interruption, never
// finds it half written.
bool writeFile(const std::string& dir, const std::string& name, const std::string& text) {
    return !OutputFile(dir + "/" + name, name).write(text);
}

struct StepRun {
    bool ok = false;
    std::string why;  // when not ok
    Step step;
};

// What the step's run record adds: its percentiles, the requests really in
// flight, the loop threads' CPU share. A step whose record cannot be read
// keeps zeros there; its report stands.
void readStepRecord(const std::string& path, Step& step) {
    std::vector<std::string> warnings;
    const std::optional<std::string> text = readBoundedFile(path, maxRecordBytes, warnings);
    std::string error;
    std::optional<RecordContent> record = text ? readRecord(*text, error) : std::nullopt;
    if (!record) return;
    const LatencyHistogram& all = record->detail.all;
    step.p50 = all.percentile(0.5);
    step.p90 = all.percentile(0.9);
    step.p99 = all.percentile(0.99);
    step.p999 = all.percentile(0.999);
    step.inFlight = record->meanInFlight;
    step.heldByUnfinished = record->heldByUnfinished;
    step.loopBusy = record->loopBusy;
    step.recordBound = record->clientBound();
    if (step.open()) step.threads = record->loopThreads;
    for (const StageFigures& stage : record->stages) {
        step.due += stage.due;
        step.started += stage.started;
        step.late += stage.late;
        step.refused += stage.refusedByCap;
        step.missed += stage.missed;
        step.unfinished += stage.unfinished;
    }
}

// What every open-loop step resolves: the host as a name, or as a pattern
// whose made-up names are expected not to exist, or the names of a
// scenario file; and that file's rule.
struct StepNames {
    std::string yaml;
    std::string check;
};

// The scenario of an open-loop step: its names at the rate, for the
// step's length.
std::string rateScenario(const companions::SweepOptions& options, const StepNames& names, int64_t rate) {
    std::string text = names.yaml + "stages:\n  - seconds: " + std::to_string(options.seconds) +
                       "\n    rate: " + std::to_string(rate) + "\n";
    if (!names.check.empty()) text += "check: " + jsonText(nlohmann::json(names.check)) + "\n";
    return text;
}

// The names of the steps, or nothing, said, where the scenario file
// cannot be had.
std::optional<StepNames> stepNames(const companions::SweepOptions& options) {
    if (options.namesFile.empty()) {
        scenario::NameEntry entry;
        entry.text = options.host;
        if (options.host.find("{random}") != std::string::npos) {
            entry.kind = scenario::NameEntry::Kind::pattern;
            entry.expect = Expectation::nxdomain;
        }
        return StepNames{scenario::namesYaml({entry}, ""), ""};
    }
    std::string error;
    const std::optional<scenario::Scenario> read = scenario::readScenarioFile(options.namesFile, error);
    if (!read) {
        say(error);
        return std::nullopt;
    }
    const std::string directory = std::filesystem::absolute(options.namesFile).parent_path().string();
    return StepNames{scenario::namesYaml(read->names, directory), read->check};
}

// The command line of a step: resolvload with the slots, or
// resolvload-scenario with a scenario of the rate written beside the
// step's record.
std::optional<std::vector<std::string>> stepCommand(const companions::SweepOptions& options, const StepNames& names,
                                                    uint64_t seed, int64_t asked, bool open, const std::string& dir,
                                                    const std::string& recordPath) {
    if (!open)
        return std::vector<std::string>{programPath("resolvload"),
                                        "-host",
                                        options.host,
                                        "-c",
                                        std::to_string(asked),
                                        "-d",
                                        std::to_string(options.seconds),
                                        "-l",
                                        std::to_string(options.limit)};
    const std::string scenario = "step-rate-" + std::to_string(asked) + ".yaml";
    if (!writeFile(dir, scenario, rateScenario(options, names, asked))) return std::nullopt;
    return std::vector<std::string>{programPath("resolvload-scenario"),
                                    "--no-progress",
                                    "--seed",
                                    std::to_string(seed),
                                    "--record",
                                    recordPath,
                                    dir + "/" + scenario};
}

// One step: resolvload with these slots, its standard output read for the
// report (error lines pass by uncounted), its CPU time from the kernel,
// and its run record in `dir` for what the report does not hold.
StepRun runStep(const companions::SweepOptions& options, const StepNames& names, uint64_t seed, int64_t asked,
                bool open, int64_t threads, const std::string& dir) {
    StepRun run;
    const std::string recordPath = dir + "/step-" + (open ? "rate-" : "") + std::to_string(asked) + ".json";
    std::optional<std::vector<std::string>> args = stepCommand(options, names, seed, asked, open, dir, recordPath);
    if (!args) return {false, "cannot write the step's scenario: " + std::string(std::strerror(errno)), {}};
    const std::string binary = args->front();
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {false, std::string("pipe: ") + std::strerror(errno), {}};
    std::vector<char*> argv;
    for (std::string& arg : *args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return {false, std::string("fork: ") + std::strerror(errno), {}};
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        if (!open) setenv("RESOLVLOAD_RECORD", recordPath.c_str(), 1);
        execvp(argv[0], argv.data());
        writeAll(2, "resolvload-sweep: cannot run " + binary + ": " + std::strerror(errno) + "\n");
        _exit(127);
    }
    runningChild = child;
    ::close(pipeEnds[1]);

    ReportReader reader;
    char buffer[1 << 16];
    while (true) {
        ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;  // the child was told to stop; read what is left
        if (n <= 0) break;
        reader.addText(std::string_view(buffer, static_cast<size_t>(n)));
    }
    ::close(pipeEnds[0]);
    reader.finish();

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    runningChild = 0;
    if (interrupted) return {false, "interrupted", {}};
    // A scenario whose rule failed ran whole: the step stands, as one that
    // did not hold.
    const bool ruleFailed =
        open && WIFEXITED(status) && WEXITSTATUS(status) == 1 && !reader.damage() && reader.reports().size() == 1;
    if (!ruleFailed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        return {false,
                binary.substr(binary.rfind('/') + 1) + " ended with " +
                    (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status))),
                {}};
    if (reader.damage() || reader.reports().size() != 1) return {false, binary + " wrote no report", {}};
    const ReadReport& report = reader.reports().front();
    run.ok = true;
    (open ? run.step.askedRate : run.step.slots) = asked;
    run.step.report = report.stats;
    run.step.mean = report.mean;
    run.step.seconds = options.seconds;
    run.step.threads = threads;
    run.step.userSeconds =
        static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    run.step.systemSeconds =
        static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    run.step.rulesMet = !ruleFailed;
    readStepRecord(recordPath, run.step);
    return run;
}

// The picture's title: what was loaded, and how.
std::string pictureTitle(const companions::SweepOptions& options) {
    return "resolvload-sweep: " + options.host + ", " + std::to_string(options.seconds) + " s a step" +
           (options.limit > 0 ? ", threshold " + std::to_string(options.limit) + " ms" : "");
}

// The script is kept beside the picture, for whoever wants to redraw it.
bool drawPicture(const std::string& dir, const std::vector<Step>& steps, const std::string& title) {
    return writeFile(dir, "sweep.gp", companions::gnuplotScript(steps, title)) &&
           companions::runGnuplot(dir, "sweep.gp");
}

bool saveFiles(const std::string& dir, const std::vector<Step>& steps, bool final) {
    return writeFile(dir, "sweep.csv", companions::csvText(steps)) &&
           writeFile(dir, "sweep.txt", companions::tableText(steps, final));
}

// What a sweep needs before its first step: its names, whether they send
// queries, its directory (made) and the seed of its names; nothing, said,
// with the status to end with, where it cannot have them.
struct Prepared {
    StepNames names;
    bool sendsQueries = false;
    int64_t cpus = 1;
    std::string dir;
    uint64_t seed = 0;
};

// Runs the steps until the list ends, the rate stops growing or a step
// fails, into `steps`; why it ended before the list did, or "".
std::string runSteps(const companions::SweepOptions& options, const Prepared& prepared, std::vector<Step>& steps) {
    const bool open = !options.rates.empty();
    const std::vector<int64_t>& list = open ? options.rates : options.slots;
    writeAll(1, companions::tableHeader(open));
    for (int64_t asked : list) {
        if (interrupted) break;
        // The threads resolvload gives a step of slots, as it decides them;
        // an open-loop step's are read from its record.
        const int64_t threads = open ? 0 : loopThreads(prepared.cpus, asked, prepared.sendsQueries);
        StepRun run = runStep(options, prepared.names, prepared.seed, asked, open, threads, prepared.dir);
        if (!run.ok)
            return "the step of " + std::to_string(asked) + (open ? " lookups/s" : " slots") + " failed: " + run.why;
        steps.push_back(run.step);
        writeAll(1, companions::tableRow(run.step, companions::stepNote(run.step)));
        if (!saveFiles(prepared.dir, steps, false))
            return "cannot write to " + prepared.dir + ": " + std::strerror(errno);
        if (companions::sweepDone(steps)) {
            // Early only when slot counts are left over.
            const size_t left = list.size() - steps.size();
            if (left > 0)
                say("stopping early, " + std::to_string(left) + " step(s) before the list's end: two steps past " +
                    "where the stack turned");
            break;
        }
    }
    return "";
}

std::optional<Prepared> prepare(const companions::SweepOptions& options, const resolver::SystemConfig& config,
                                int& status) {
    status = 2;
    for (const std::string& warning : config.warnings) say(warning);
    // The environment every step's run reads, refused here as a step would.
    const EnvironmentRead environment = readRunEnvironment(std::getenv, wallClockMillis());
    if (!environment.environment) {
        say(environment.refusal);
        status = environment.status;
        return std::nullopt;
    }
    // An address for live metrics that cannot be had refuses the sweep as
    // it would refuse each step.
    if (const std::optional<ListenAddress>& address = environment.environment->metrics) {
        std::string error;
        if (!LiveMetrics::listen(*address, error)) {
            say(std::string(metricsVariable) + ": " + error);
            return std::nullopt;
        }
    }
    std::optional<StepNames> names = stepNames(options);
    if (!names) return std::nullopt;
    const bool named = !options.namesFile.empty() || options.host.find("{random}") != std::string::npos;
    const bool sendsQueries = named || resolver::lookupSendsQueries(options.host, config);
    if (!sendsQueries && !options.measureTool) {
        say("\"" + options.host +
            "\" sends no query (a literal address, an empty or invalid name, or one the hosts "
            "file answers), so a sweep would measure resolvload itself, not a resolver; give -self to do that anyway");
        return std::nullopt;
    }
    const std::string what = options.namesFile.empty() ? options.host : "the names of " + options.namesFile;
    if (!options.measureTool)
        say("every step resolves " + what +
            " through this machine's real configuration: names not in "
            "/etc/hosts send queries to the name servers of /etc/resolv.conf, at a high rate; point it only at servers "
            "you run or may load");
    const std::string dir = options.outDir.empty() ? defaultDirectory() : options.outDir;
    if (mkdir(dir.c_str(), 0755) != 0) {
        say("cannot make the directory " + dir + ": " + std::strerror(errno));
        status = 1;
        return std::nullopt;
    }
    return Prepared{std::move(*names), sendsQueries, availableCpus(environment.environment->cpus), dir,
                    std::random_device{}()};
}

// What a closed loop's steps may miss, and the seed of an open loop's.
void warnOfSteps(const companions::SweepOptions& options, const resolver::ResolvConf& conf, uint64_t seed) {
    // A closed loop ends its step whatever is in flight: a lookup whose
    // queries were dropped outlives a step shorter than its timeouts.
    if (options.rates.empty() && options.seconds < int64_t{conf.timeoutSeconds} * conf.attempts)
        say("each step (" + std::to_string(options.seconds) + " s) is shorter than the resolver's timeout of " +
            std::to_string(conf.timeoutSeconds) + " s times its " + std::to_string(conf.attempts) +
            " attempts: a lookup whose queries are dropped outlives its step, unseen; the table marks the steps "
            "where lookups did (outlived)");
    // One seed for every step: each resolves the same sequence of names.
    if (!options.rates.empty())
        say("seed " + std::to_string(seed) + " (each step's names; resolvload-scenario --seed " + std::to_string(seed) +
            " repeats them)");
}

// The files of the steps run, the knee, the picture; the status to end
// with.
int finish(const companions::SweepOptions& options, const std::string& dir, const std::vector<Step>& steps,
           std::string ended) {
    if (interrupted && ended.empty()) ended = "interrupted";
    bool saved = saveFiles(dir, steps, true);
    if (!steps.empty()) writeAll(1, companions::kneeSummary(steps));
    bool drawn = false;
    if (!steps.empty()) {
        if (!companions::haveGnuplot())
            say("gnuplot is not installed: no sweep.png");
        else if (!(drawn = drawPicture(dir, steps, pictureTitle(options))))
            say("gnuplot failed: no sweep.png");
    }
    say("wrote " + dir + "/sweep.csv, sweep.txt, sweep.gp" + (drawn ? ", sweep.png" : "") +
        (options.rates.empty() ? " and a run record step-SLOTS.json for each step"
                               : " and a scenario step-rate-RATE.yaml and its run record step-rate-RATE.json for each "
                                 "step"));
    if (!saved) say("cannot write to " + dir);
    if (!ended.empty()) {
        say(ended + "; what was measured before is kept");
        return interrupted ? 130 : 1;
    }
    return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    companions::SweepCommand command = companions::parseSweepArguments(arguments);
    if (command.kind == companions::SweepCommand::Kind::help) {
        writeAll(1, companions::sweepUsage());
        return 0;
    }
    if (command.kind == companions::SweepCommand::Kind::error) {
        writeAll(2, command.diagnostics);
        return 2;
    }
    const companions::SweepOptions& options = command.options;
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    int status = 0;
    const std::optional<Prepared> prepared = prepare(options, config, status);
    if (!prepared) return status;
    catchSignals();
    warnOfSteps(options, config.resolv, prepared->seed);
    std::vector<Step> steps;
    std::string ended = runSteps(options, *prepared, steps);
    return finish(options, prepared->dir, steps, std::move(ended));
}

// The built program, run as an operator runs it. Only hosts that need no
// name server are used here: an empty host, literal addresses, localhost.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "record/record.hpp"
#include "run_binary.hpp"
#include "settings.hpp"

namespace {

using namespace std::chrono_literals;
const std::string binary = RESOLVLOAD_BINARY;
// Start-up and exit take well under this; a run that waits for requests in
// flight, or sleeps too long, takes far more. Sanitizer builds start and
// end several times slower, the more so on a loaded machine.
#ifdef RESOLVLOAD_SANITIZED
constexpr auto slack = 4000ms;
#else
constexpr auto slack = 1500ms;
#endif

RunResult run(std::vector<std::string> arguments, std::chrono::milliseconds killAfter = 30s) {
    arguments.insert(arguments.begin(), binary);
    return runBinary(binary, arguments, killAfter);
}

TEST(Program, HelpAndErrorsGoToStandardError) {
    RunResult help = run({"-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err, usageText(binary));

    RunResult wrong = run({"-c", "ten"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "invalid value \"ten\" for flag -c: parse error\n" + usageText(binary));

    RunResult undefined = run({"-threads", "4"});
    EXPECT_EQ(undefined.status, 2);
    EXPECT_EQ(undefined.err.substr(0, 40), "flag provided but not defined: -threads\n");
}

TEST(Program, LiteralAddressRunsForItsLength) {
    RunResult result = run({"-host", "127.0.0.1", "-c", "10", "-d", "1", "-l", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(result.elapsed, 1000ms);
    EXPECT_LT(result.elapsed, 1000ms + slack);
    Report report = parseReport(result.out);
    ASSERT_TRUE(report.found) << result.out;
    EXPECT_EQ(report.linesBefore, 0u);
    EXPECT_GT(report.count, 1000);
    EXPECT_EQ(report.errCount, 0);
    EXPECT_LE(report.min, report.avg);
    EXPECT_LE(report.avg, report.max);
    EXPECT_EQ(result.err, "");
    // Only the two report lines.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3);
}

TEST(Program, HostsFileNameResolvesWithoutAServer) {
    RunResult result = run({"-host", "localhost", "-c", "4", "-d", "1"});
    Report report = parseReport(result.out);
    ASSERT_TRUE(report.found) << result.out;
    EXPECT_GT(report.count, 100);
    EXPECT_EQ(report.errCount, 0);
}

TEST(Program, EmptyHostIsAStreamOfFailures) {
    RunResult result = run({"-c", "3", "-d", "1"});
    EXPECT_EQ(result.status, 0);
    Report report = parseReport(result.out);
    ASSERT_TRUE(report.found);
    EXPECT_GT(report.errCount, 1000);
    EXPECT_EQ(report.count, report.errCount);
    EXPECT_GE(report.linesBefore, static_cast<size_t>(report.errCount));
    EXPECT_EQ(result.out.substr(0, 22), "lookup : no such host\n");
    // Each line whole: nothing but complete error lines around the report.
    std::string body = result.out;
    for (const char* reportLine : {"request count", "error count", "request time"}) {
        size_t at = body.find(reportLine);
        body.erase(at, body.find('\n', at) + 1 - at);
    }
    for (size_t at = 0; at < body.size(); at += 22) ASSERT_EQ(body.compare(at, 22, "lookup : no such host\n"), 0) << at;
}

// The report is taken while requests are still ending. Whenever it lands,
// a request that failed is counted as failed, and its line came first.
TEST(Program, FailuresAreNeverReportedAsSuccesses) {
    for (int repeat = 0; repeat < 4; ++repeat) {
        for (std::string host : {"", "a b.test"}) {
            for (std::string slots : {"1", "3"}) {
                RunResult result = run({"-host", host, "-c", slots, "-d", "1"});
                Report report = parseReport(result.out);
                ASSERT_TRUE(report.found) << host;
                EXPECT_GT(report.count, 0) << host;
                EXPECT_EQ(report.errCount, report.count) << host << " -c " << slots;
                EXPECT_GE(report.linesBefore, static_cast<size_t>(report.errCount)) << host;
            }
        }
    }
}

// A length of 0 or less offers the stop before any loop turns: a handful
// of requests start (each thread flips a coin between a start and the
// stop), not the thousands that 200 µs of starting would make.
TEST(Program, ZeroLengthReportsAtOnce) {
    for (std::string length : {"0", "-1"}) {
        RunResult result = run({"-host", "::1", "-c", "1000000", "-d", length});
        EXPECT_EQ(result.status, 0);
        EXPECT_LT(result.elapsed, slack);
        Report report = parseReport(result.out);
        EXPECT_TRUE(report.found);
        EXPECT_LE(report.count, 100) << "-d " << length;
    }
}

TEST(Program, OneSlotRunsRequestsOneAfterAnother) {
    RunResult result = run({"-host", "127.0.0.1", "-c", "1", "-d", "1"});
    Report report = parseReport(result.out);
    ASSERT_TRUE(report.found);
    EXPECT_GT(report.count, 1000);
}

TEST(Program, EndlessLengthDoesNotWrapIntoAnInstant) {
    for (std::string seconds : {"9223372036854775807", "9223372037"}) {
        RunResult result = run({"-host", "127.0.0.1", "-c", "1", "-d", seconds}, 1500ms);
        EXPECT_EQ(result.status, -SIGKILL) << seconds;  // still running: killed by the test
        EXPECT_FALSE(parseReport(result.out).found);
    }
}

TEST(Program, ClosedPipeEndsTheProcessAsAnyProgram) {
    // Error lines first, or the report first: the first write ends it.
    for (std::string host : {"", "127.0.0.1"}) {
        RunResult result =
            runBinary(binary, {binary, "-host", host, "-c", "2", "-d", "1"}, 10s, {Stdout::Kind::closedPipe, ""});
        EXPECT_EQ(result.status, -SIGPIPE) << host;
        EXPECT_EQ(result.err, "");
    }
}

TEST(Program, FullDiskForStandardOutputIsNoCrash) {
    for (std::string host : {"", "127.0.0.1"}) {
        RunResult result =
            runBinary(binary, {binary, "-host", host, "-c", "2", "-d", "1"}, 10s, {Stdout::Kind::file, "/dev/full"});
        EXPECT_EQ(result.status, 0) << host;
        EXPECT_GE(result.elapsed, 1000ms);
        EXPECT_EQ(result.err, "");
    }
}

// SIGINT or SIGTERM mid-run ends the run as its timer would: the report of
// what finished, and the status the signal would have given.
TEST(Program, AnInterruptEndsTheRunWithItsReport) {
    for (int signal : {SIGINT, SIGTERM}) {
        // Sent 3 s in, a thousand times what starting the run takes.
        RunResult result = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "10", "-d", "60"}, 3s, {}, signal);
        EXPECT_EQ(result.status, 128 + signal) << signal;
        Report report = parseReport(result.out);
        EXPECT_TRUE(report.found) << signal << ": " << result.out.substr(0, 200);
        EXPECT_GT(report.count, 0) << signal;
        EXPECT_LT(result.elapsed, 30s) << signal;
        EXPECT_EQ(result.err, "");
    }
}

// RESOLVLOAD_RECORD=PATH: the record, whole, with the report's own numbers.
struct RecordPath {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("resolvload-record-" + std::to_string(getpid()));
    RecordPath() { std::filesystem::create_directories(dir); }
    ~RecordPath() {
        unsetenv("RESOLVLOAD_RECORD");
        std::filesystem::remove_all(dir);
    }
    void use(const std::string& path) { setenv("RESOLVLOAD_RECORD", path.c_str(), 1); }
};

TEST(Program, TheRecordHoldsTheReportsNumbersAndTheDistribution) {
    RecordPath scratch;
    const std::string path = (scratch.dir / "run.json").string();
    scratch.use(path);
    RunResult result = runBinary(binary, {binary, "-host", "", "-c", "2", "-d", "1", "-l", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    Report report = parseReport(result.out);
    ASSERT_TRUE(report.found);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json record = nlohmann::json::parse(text.str());
    EXPECT_EQ(record["format"], "resolvload-record");
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(record["run"]["host"], "");
    EXPECT_EQ(record["run"]["slots"], 2);
    EXPECT_EQ(record["totals"]["requests"], report.count);
    EXPECT_EQ(record["totals"]["errors"], report.errCount);
    EXPECT_EQ(record["totals"]["mean_ms"], report.avg);
    EXPECT_EQ(record["latency_us"]["all"]["count"], report.count);
    EXPECT_EQ(record["latency_us"]["failed"]["count"], report.errCount);
    int64_t inBuckets = 0;
    for (const auto& bucket : record["latency_us"]["all"]["buckets"]) inBuckets += bucket[1].get<int64_t>();
    EXPECT_EQ(inBuckets, report.count);
    EXPECT_EQ(record["failures"]["by_reason"]["no such host"], report.errCount);
    EXPECT_EQ(record["failures"]["by_server"]["none"], report.errCount);
    // Written beside the path and renamed: nothing else is left there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir), {}), 1);
}

// A host that is no UTF-8 still has its record, the bytes written as
// U+FFFD: the run's figures are never lost to the text of its name.
TEST(Program, AHostThatIsNoUtf8StillHasItsRecord) {
    RecordPath scratch;
    const std::string path = (scratch.dir / "run.json").string();
    scratch.use(path);
    RunResult result = run({"-host", "a\xff", "-c", "1", "-d", "1"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    const std::optional<RecordContent> read = readRecord(text.str(), error);
    ASSERT_TRUE(read) << error << ": " << result.err;
    EXPECT_EQ(read->host, "a\xef\xbf\xbd");
}

// The record of such a run says it had no slots, and merges as any other.
TEST(Program, NoSlotsMeansAnEmptyRunOfFullLength) {
    RecordPath scratch;
    const std::string path = (scratch.dir / "run.json").string();
    scratch.use(path);
    for (std::string slots : {"0", "-5"}) {
        RunResult result = run({"-host", "127.0.0.1", "-c", slots, "-d", "1"});
        EXPECT_EQ(result.status, 0);
        EXPECT_GE(result.elapsed, 1000ms);
        EXPECT_LT(result.elapsed, 1000ms + slack);
        Report report = parseReport(result.out);
        ASSERT_TRUE(report.found);
        EXPECT_EQ(report.count, 0);
        EXPECT_EQ(report.avg, 0);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const nlohmann::json record = nlohmann::json::parse(text.str());
        EXPECT_EQ(record["run"]["slots"], 0) << slots;
        EXPECT_EQ(record["client"]["slots"], 0) << slots;
        std::string error;
        EXPECT_TRUE(readRecord(text.str(), error)) << slots << ": " << error;
    }
}

// A record to the process's own standard error, however it was redirected
// (here to a file, under that file's name and as /proc/self/fd/2), goes
// through the descriptor after what is there; nothing is renamed onto it.
TEST(Program, ARecordToStandardErrorIsWrittenThroughIt) {
    RecordPath scratch;
    const std::string err = (scratch.dir / "err.txt").string();
    for (const std::string& path : {err, std::string("/proc/self/fd/2")}) {
        std::ofstream(err) << "before\n";
        const std::string command =
            "RESOLVLOAD_RECORD=" + path + " exec " + binary + " -host 127.0.0.1 -c 1 -d 1 2>> " + err;
        RunResult result = runBinary("/bin/sh", {"/bin/sh", "-c", command});
        EXPECT_EQ(result.status, 0) << path << ": " << result.err;
        std::ifstream in(err);
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first, "before") << path;
        // After it, the record: one line, or (where it is long, as a slow
        // machine's series may make it) its parts, and nothing else.
        std::vector<std::string> records;
        RecordParts parts;
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with(recordPartLineStart)) {
                records.push_back(line);
                continue;
            }
            std::string error;
            if (std::optional<std::string> whole = parts.add(line, error)) records.push_back(*whole);
            EXPECT_EQ(error, "") << path;
        }
        ASSERT_EQ(records.size(), 1u) << path;
        EXPECT_TRUE(records[0].starts_with(R"({"format":"resolvload-record")"))
            << path << ": " << records[0].substr(0, 80);
        EXPECT_EQ(nlohmann::json::parse(records[0])["totals"]["requests"], parseReport(result.out).count) << path;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir), {}), 1) << path;
    }
}

TEST(Program, ARecordThatCannotBeWrittenIsSaidPlainly) {
    RecordPath scratch;
    struct Case {
        std::string path;
        int status;
        bool report;  // the run went ahead
        std::string says;
    };
    for (const Case& c : std::vector<Case>{
             {scratch.dir.string(), 2, false, "is a directory"},
             {(scratch.dir / "missing" / "run.json").string(), 2, false, "cannot create the record beside"},
             {"/dev/full", 1, true, "cannot write the record to /dev/full: No space left on device"},
         }) {
        scratch.use(c.path);
        RunResult result = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "1"});
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(parseReport(result.out).found, c.report) << c.path;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.path << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir), {}), 0);  // no partial record
}

// Nothing but the record's own name is ever written, and never through a
// link: in a directory anyone may write to (no sticky bit), a link planted
// at that name before the run or during it, to a file or a FIFO, leaves
// its target as it was; the record replaces the link.
// A link on the record's path that another user could have made, in a
// directory others may write to, is never followed: a root process would
// write wherever it points. The same link of the process's own user is.
TEST(Program, ARecordIsNeverWrittenThroughAnotherUsersLink) {
    if (geteuid() != 0) GTEST_SKIP() << "a link of another user can be made only as root";
    RecordPath scratch;
    std::filesystem::permissions(scratch.dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::filesystem::path elsewhere = scratch.dir.string() + "-elsewhere", link = scratch.dir / "sub";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_symlink(elsewhere, link);
    scratch.use((link / "run.json").string());
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    RunResult refused = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "0"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("sub is a link another user may have made in a directory others can write to"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    RunResult written = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "0"});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(elsewhere / "run.json"));
    std::filesystem::remove_all(elsewhere);
}

TEST(Program, ARecordNeverWritesThroughALink) {
    RecordPath scratch;
    std::filesystem::permissions(scratch.dir, std::filesystem::perms::all);
    const std::filesystem::path decoy = scratch.dir / "decoy", fifo = scratch.dir / "fifo",
                                path = scratch.dir / "run.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    struct Case {
        const char* what;
        std::filesystem::path target;
        bool duringRun;
    };
    for (const Case& c : std::vector<Case>{{"a link to a file, before the run", decoy, false},
                                           {"a link to a file, planted during the run", decoy, true},
                                           {"a link to a FIFO, before the run", fifo, false}}) {
        std::ofstream(decoy) << "keep\n";
        std::filesystem::remove(path);
        if (!c.duringRun) std::filesystem::create_symlink(c.target, path);
        scratch.use(path.string());
        std::thread planter([&] {
            if (!c.duringRun) return;
            std::this_thread::sleep_for(1000ms);
            std::filesystem::remove(path);
            std::filesystem::create_symlink(c.target, path);
        });
        RunResult result = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "2"});
        planter.join();
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        std::ifstream in(decoy);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "keep") << c.what;
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << c.what;
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << c.what;
        std::ifstream record(path);
        std::string line;
        std::getline(record, line);
        EXPECT_TRUE(line.starts_with(R"({"format":"resolvload-record")")) << c.what;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir), {}), 3) << c.what;
    }
}

// A FIFO as the record: written to whoever reads it; nobody reading is
// given up with one line soon after the report, and a signal ends the
// wait at once.
TEST(Program, ARecordToAFifoNeverHangs) {
    RecordPath scratch;
    const std::string fifo = (scratch.dir / "record.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    scratch.use(fifo);

    std::string received;
    std::thread reader([&] {
        std::ifstream in(fifo);
        std::getline(in, received);
    });
    RunResult read = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "1"});
    reader.join();
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(received.starts_with(R"({"format":"resolvload-record")")) << received.substr(0, 80);

    RunResult unread = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "1"});
    EXPECT_EQ(unread.status, 1);
    EXPECT_TRUE(parseReport(unread.out).found);
    EXPECT_EQ(unread.err,
              "resolvload: cannot write the record to " + fifo + ": nobody opened it for reading within 3 s\n");
    EXPECT_LT(unread.elapsed, 4000ms + slack);

    // SIGTERM once the report is out, while the record waits for a reader:
    // the process ends at once. The shell says how long after the signal.
    const std::string out = (scratch.dir / "out").string();
    const std::string script = ": > " + out + "; " + binary + " -host 127.0.0.1 -c 1 -d 1 > " + out +
                               " & p=$!; until grep -q 'request time' " + out +
                               "; do sleep 0.05; done; sent=$(date +%s%N); kill -TERM $p; wait $p; "
                               "echo \"status $? after $((($(date +%s%N) - sent) / 1000000)) ms\" >&2";
    RunResult ended = runBinary("/bin/sh", {"/bin/sh", "-c", script});
    long long afterMillis = -1;
    const size_t said = ended.err.rfind("status ");
    ASSERT_NE(said, std::string::npos) << ended.err;
    ASSERT_EQ(std::sscanf(ended.err.c_str() + said, "status 143 after %lld ms", &afterMillis), 1) << ended.err;
    EXPECT_LT(std::chrono::milliseconds(afterMillis), slack) << ended.err;
}

// SIGINT and SIGTERM at every point: the first signal is the one the run
// names, also when a second follows at once; a signal ignored where the
// program was started stays ignored; before the run starts, a signal ends
// the process at once. The shell reports the status on standard error.
TEST(Program, SignalsAtEveryPoint) {
    enum class Out { report, nothing, either };
    struct Case {
        const char* what;
        std::string script;  // $B is the program
        std::string status;
        Out out;
        std::chrono::milliseconds atLeast;
    };
    // Far enough off that no case before it reaches it.
    const auto inAMinute = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 60s);
    tm parts{};
    gmtime_r(&inAMinute, &parts);
    char startAt[32];
    strftime(startAt, sizeof startAt, "%Y-%m-%dT%H:%M:%SZ", &parts);
    for (const Case& c : std::vector<Case>{
             {"SIGTERM and at once SIGINT",
              "set -m; $B -host 127.0.0.1 -c 10 -d 30 & p=$!; sleep 1; kill -TERM $p; kill -INT $p; wait $p", "143",
              Out::either, 0ms},
             {"SIGINT ignored by the shell that started it",
              "$B -host 127.0.0.1 -c 10 -d 3 & p=$!; sleep 1; kill -INT $p; wait $p", "0", Out::report, 3000ms},
             {"SIGTERM while the start time is awaited",
              "RESOLVLOAD_START_AT=" + std::string(startAt) +
                  " $B -host 127.0.0.1 -c 1 -d 1 & p=$!; sleep 1; kill -TERM $p; wait $p",
              "143", Out::nothing, 0ms},
         }) {
        const std::string script = "B=" + binary + "; " + c.script + "; echo \"status $?\" >&2";
        RunResult result = runBinary("/bin/sh", {"/bin/sh", "-c", script});
        EXPECT_NE(result.err.find("status " + c.status + "\n"), std::string::npos) << c.what << ": " << result.err;
        if (c.out == Out::report) {
            EXPECT_TRUE(parseReport(result.out).found) << c.what;
        } else if (c.out == Out::nothing) {
            EXPECT_EQ(result.out, "") << c.what;
        }
        EXPECT_GE(result.elapsed, c.atLeast) << c.what;
        EXPECT_LT(result.elapsed, 4000ms + slack) << c.what;
    }
}

// The descriptor table is grown to room for every slot before any thread
// exists: growing it under running loop threads waits for the kernel's RCU
// grace period, a stall of the tool's own in the middle of the run. Seen
// from outside while the start time is awaited, before the run.
TEST(Program, TheDescriptorTableIsGrownBeforeAnyThread) {
    const auto inAMinute = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 60s);
    tm parts{};
    gmtime_r(&inAMinute, &parts);
    char startAt[32];
    strftime(startAt, sizeof startAt, "%Y-%m-%dT%H:%M:%SZ", &parts);
    const std::string script = "RESOLVLOAD_START_AT=" + std::string(startAt) + " " + binary +
                               " -host 127.0.0.1 -c 5000 -d 1 & p=$!; sleep 1; grep '^FDSize:' /proc/$p/status; "
                               "grep -c '' /proc/$p/task/*/stat | wc -l; kill -TERM $p; wait $p";
    RunResult result = runBinary("/bin/sh", {"/bin/sh", "-c", script});
    long long size = 0, threads = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "FDSize: %lld\n%lld", &size, &threads), 2) << result.out;
    EXPECT_GE(size, 5000) << result.out;
    EXPECT_EQ(threads, 1) << "only the main thread waits for the start";
}

// A name that cannot be printed as it is (a line break, a control
// character) is quoted in its error line, so that no name can make a
// line of its own, or a report that was not the run's.
TEST(Program, ANameThatCannotBePrintedStaysOnItsLine) {
    const std::string forged =
        "x\nrequest count\xEF\xBC\x9A"
        "5\nerror count\xEF\xBC\x9A"
        "0\nrequest time\xEF\xBC\x9A"
        "min(0ms) max(0ms) avg(0ms) timeout(0n)\r\x1b[2J";
    RunResult result = run({"-host", forged, "-c", "1", "-d", "1"});
    EXPECT_EQ(result.status, 0);
    Report report = parseReport(result.out);
    ASSERT_TRUE(report.found);
    EXPECT_GT(report.errCount, 0);
    std::istringstream lines(result.out);
    size_t errorLines = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("lookup ")) {
            ++errorLines;
            EXPECT_TRUE(line.starts_with(R"(lookup "x\nrequest count)")) << line;
            EXPECT_TRUE(line.ends_with(R"(\r\x1b[2J": no such host)")) << line;
        }
    EXPECT_EQ(errorLines, static_cast<size_t>(report.errCount));
    EXPECT_EQ(report.linesBefore, errorLines);
}

// RESOLVLOAD_START_AT holds the timer until its moment; a moment that is no
// UTC time, or more than a day away, is refused before anything runs.
TEST(Program, AStartTimeHoldsTheRunUntilThen) {
    auto utcIn = [](std::chrono::seconds from) {
        const time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from);
        tm parts{};
        gmtime_r(&at, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return std::string(text);
    };
    setenv("RESOLVLOAD_START_AT", utcIn(3s).c_str(), 1);
    RunResult held = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "1"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_TRUE(parseReport(held.out).found);
    EXPECT_GE(held.elapsed, 2000ms + 1000ms);  // at least until the whole second before it, then the run
    for (const std::string& bad : {std::string("noon"), utcIn(std::chrono::hours(25))}) {
        setenv("RESOLVLOAD_START_AT", bad.c_str(), 1);
        RunResult refused = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "1"});
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_EQ(refused.out, "") << bad;
        EXPECT_NE(refused.err.find("resolvload: RESOLVLOAD_START_AT"), std::string::npos) << refused.err;
    }
    unsetenv("RESOLVLOAD_START_AT");
}

// An environment value that is none ends the program before any run with
// status 2, as a bad option does.
TEST(Program, AnEnvironmentValueThatIsNoneIsAUsageError) {
    const struct {
        const char* name;
        const char* value;
        const char* said;
    } cases[] = {{"RESOLVLOAD_TRANSPORT", "bogus", "RESOLVLOAD_TRANSPORT must be auto, epoll or io_uring"},
                 {"RESOLVLOAD_LABELS", "node", "RESOLVLOAD_LABELS: \"node\" is no key=value"},
                 {"RESOLVLOAD_LABELS", "pod=\xff",
                  "RESOLVLOAD_LABELS: the value of pod is longer than 256 bytes, holds a "
                  "control character or is no UTF-8"},
                 {"RESOLVLOAD_CPUS", "2m", "RESOLVLOAD_CPUS must be a whole number of CPUs from 1 to 4096"}};
    for (const auto& c : cases) {
        const char* was = std::getenv(c.name);
        const std::string kept = was ? was : "";
        setenv(c.name, c.value, 1);
        RunResult refused = runBinary(binary, {binary, "-host", "127.0.0.1", "-c", "1", "-d", "1"});
        EXPECT_EQ(refused.status, 2) << c.name;
        EXPECT_EQ(refused.out, "") << c.name;
        EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
        if (was)
            setenv(c.name, kept.c_str(), 1);
        else
            unsetenv(c.name);
    }
}

TEST(Program, StartWithoutAnInvocationName) {
    RunResult result = runBinary(binary, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(parseReport(result.out).found);
}

// Started with some of its standard descriptors closed, as `resolvload
// >&-` does: each is on /dev/null while it runs, so that nothing of its own
// (an eventfd, a socket) takes the number the report is written to.
TEST(Program, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {2}, {0, 1, 2}}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> argv{binary, "-host", "", "-c", "2", "-d", "2"};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        std::this_thread::sleep_for(500ms);
        for (int fd : closed) {
            std::error_code error;
            auto target =
                std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
            EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd << " of " << closed.size() << " closed";
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace

// The companions as an operator runs them. Only names that need no name
// server are used here (literal addresses, an empty host), with -self.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "histogram.hpp"
#include "run_binary.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// The build passes these paths in as macros. Each test starts the programs as child processes
// through runBinary and judges them by exit status, the two output streams and the files left
// behind, with the reports and records of resolvload serving as input for the merger. Settings
// reach the children through this process's own environment, so every setenv here is followed by
// an unsetenv before the test goes on to work that must not see it.
const std::string resolvload = RESOLVLOAD_BINARY;
const std::string merge = RESOLVLOAD_MERGE_BINARY;
const std::string sweep = RESOLVLOAD_SWEEP_BINARY;
const std::string scenario = RESOLVLOAD_SCENARIO_BINARY;
// Goes in front of another program's command line: it is started itself, with that program and its
// arguments as its own arguments.
const std::string withoutIoUring = WITHOUT_IO_URING_BINARY;

// Binary mode keeps every byte, which the PNG and log checks need. A file that cannot be opened
// gives an empty string, not an exception, so a missing output shows up as a failed check on its
// contents.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory for one test. The destructor also runs when a failed ASSERT returns early, so
// nothing stays behind. Process id and clock reading together keep apart tests that run in
// parallel processes and tests that follow each other in one process.
struct ScratchDir {
    fs::path path =
        fs::temp_directory_path() / ("resolvload-companions-" + std::to_string(getpid()) + "-" +
                                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() { fs::remove_all(path); }
    // Returns the full path, ready to be a program's argument. The temporary stream is closed at
    // the end of its statement, so the text is in the file before any child opens it. Writing the
    // same name again replaces the old contents.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

// A short run of a literal address, its record at `path`.
RunResult runWithRecord(const std::string& path) {
    // The variable is taken away again before returning, so programs started later do not inherit
    // it. A second call with the same path puts a new record in place of the first.
    setenv("RESOLVLOAD_RECORD", path.c_str(), 1);
    RunResult run = runBinary(resolvload, {resolvload, "-host", "127.0.0.1", "-c", "2", "-d", "1"});
    unsetenv("RESOLVLOAD_RECORD");
    return run;
}

// Records from real runs merge bucket by bucket: the totals are the sum,
// and the percentiles those of all their histograms added up.
TEST(MergeProgram, RecordsMergeTheirDistributions) {
    ScratchDir dir;
    // args[0] is the merger itself and the inputs follow. Its size therefore also numbers the
    // files: 1 on the first pass gives run1.json, 2 on the second run2.json.
    std::vector<std::string> args{merge};
    LatencyHistogram together;
    long long requests = 0;
    for (std::string host : {"", "127.0.0.1"}) {
        const std::string path = (dir.path / ("run" + std::to_string(args.size()) + ".json")).string();
        setenv("RESOLVLOAD_RECORD", path.c_str(), 1);
        RunResult run = runBinary(resolvload, {resolvload, "-host", host, "-c", "1", "-d", "1"});
        // Unset before the ASSERT, which would leave the test with the variable still set.
        unsetenv("RESOLVLOAD_RECORD");
        ASSERT_EQ(run.status, 0) << run.err;
        requests += parseReport(run.out).count;
        std::ifstream in(path);
        const nlohmann::json record = nlohmann::json::parse(in);
        // Each bucket is a pair whose two numbers go into one shared histogram. That builds the
        // expected percentiles from the raw distributions; averaging the percentiles of two runs
        // would give other numbers.
        for (const auto& bucket : record["latency_us"]["all"]["buckets"])
            together.add(bucket[0].get<int64_t>(), bucket[1].get<int64_t>());
        // The maximum stands beside the buckets in the record, so it is handed over apart from
        // them.
        together.setMax(record["latency_us"]["all"]["max"].get<int64_t>());
        args.push_back(path);
    }
    RunResult merged = runBinary(merge, args);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(parseReport(merged.out).count, requests);
    // The escaped bytes are the UTF-8 form of the full-width colon that the report prints. The p
    // after them ends the last escape because it is no hex digit; where a digit follows, as in the
    // cut report further down, the literal has to be split or the digit would join the escape.
    const std::string line =
        "latency percentiles\xEF\xBC\x9Ap50(" + std::to_string(together.percentile(0.5)) + "us) p90(" +
        std::to_string(together.percentile(0.9)) + "us) p99(" + std::to_string(together.percentile(0.99)) +
        "us) p99.9(" + std::to_string(together.percentile(0.999)) + "us) p99.99(" +
        std::to_string(together.percentile(0.9999)) + "us) max(" + std::to_string(together.max()) + "us)\n";
    EXPECT_NE(merged.out.find(line), std::string::npos) << merged.out;

    // --expect and --check gate on the merged run: the first clause that
    // fails is named (exit 1); a rule that cannot be read is exit 2.
    struct Gate {
        // Placed before the two good records. An empty `says` means that only the status is
        // checked.
        std::vector<std::string> options;
        int status;
        std::string says;
    };
    // Every row also gets the two records made above, so --expect 2 holds and --expect 3 does not.
    // The errors<=0 row needs at least one error in the merged run; its text stops at "(found "
    // because the number differs from run to run.
    for (const Gate& g : std::vector<Gate>{
             {{"--expect", "2", "--check", "count>0,p99.99<=1000ms,max>=0us"}, 0, ""},
             {{"--expect", "3"}, 1, "3 records expected, 2 read"},
             {{"--check", "count>0,errors<=0"}, 1, "check failed: errors<=0 (found "},
             {{"--check", "count>0,nonsense>1"}, 2, "--check: \"nonsense>1\": unknown metric nonsense"},
             // Refused before any input is read: nothing of the inputs is said.
             {{"--check", "p95<", "/nonexistent/input"}, 2, "--check: \"p95<\": no value to compare with"},
             {{"--plot", "/nonexistent/x.png", "/nonexistent/input"}, 2, "cannot create the picture beside"},
         }) {
        std::vector<std::string> gated{merge};
        gated.insert(gated.end(), g.options.begin(), g.options.end());
        // Starts one past the beginning, since args[0] is the program and `gated` already has it.
        gated.insert(gated.end(), args.begin() + 1, args.end());
        RunResult result = runBinary(merge, gated);
        EXPECT_EQ(result.status, g.status) << g.options.back() << ": " << result.err;
        if (!g.says.empty()) {
            EXPECT_NE(result.err.find(g.says), std::string::npos) << result.err;
        }
    }

    // A damaged record is named with its file and field; nothing is printed.
    std::ifstream in(args[1]);
    std::stringstream good;
    good << in.rdbuf();
    // Each damaged text is made from the same good record with one thing changed, so the message
    // can only be about that change.
    nlohmann::json wrongVersion = nlohmann::json::parse(good.str());
    wrongVersion["version"] = 2;
    nlohmann::json short_ = nlohmann::json::parse(good.str());
    // One more than the buckets hold: the document is valid JSON and every field is present, but
    // the sum no longer agrees.
    short_["latency_us"]["all"]["count"] = short_["latency_us"]["all"]["count"].get<int64_t>() + 1;
    struct Case {
        std::string text, says;
    };
    for (const Case& c : std::vector<Case>{
             {good.str().substr(0, good.str().size() / 2), "damaged record, not a JSON document"},
             {wrongVersion.dump(), "damaged record, version is not 1"},
             {short_.dump(), "damaged record, latency_us.all.buckets add up to"},
         }) {
        const std::string path = dir.write("bad.json", c.text);
        // The good record comes first, so the merger has already read something usable when it
        // meets the bad one. Standard output must still be empty.
        RunResult bad = runBinary(merge, {merge, args[1], path});
        EXPECT_EQ(bad.status, 1) << c.says;
        EXPECT_EQ(bad.out, "") << c.says;
        EXPECT_NE(bad.err.find(path + ": " + c.says), std::string::npos) << bad.err;
    }
}

// A pod's log holds its report and its record: the record counts, once.
// The merged run goes out as a record (which merges again), as OpenMetrics
// text and as a picture; a place it cannot go is refused before anything
// is read.
TEST(MergeProgram, LogsAndTheMergedOutputs) {
    ScratchDir dir;
    const std::string record = (dir.path / "run.json").string();
    const RunResult run = runWithRecord(record);
    ASSERT_EQ(run.status, 0) << run.err;
    const long long requests = parseReport(run.out).count;
    // Blank and short lines around them, as logs have.
    const std::string log = dir.write("pod.log", "\n" + run.out + "\nok\n" + readFile(record) + "\n");
    // A second pod's, whose run was another.
    const RunResult other = runWithRecord(record);
    // This run wrote its record over the first one's. The first had to be copied into pod.log
    // before it, and from here on `record` holds the second run.
    ASSERT_EQ(other.status, 0) << other.err;
    const long long otherRequests = parseReport(other.out).count;
    const std::string otherLog = dir.write("other.log", other.out + readFile(record));
    const std::string merged = (dir.path / "merged.json").string();
    const std::string metrics = (dir.path / "metrics.prom").string();
    RunResult both =
        runBinary(merge, {merge, "--expect", "2", "--record", merged, "--openmetrics", metrics, log, otherLog});
    ASSERT_EQ(both.status, 0) << both.err;
    // Each log carries the same run twice, as report and as record. Counting both would give
    // double this sum.
    EXPECT_EQ(parseReport(both.out).count, requests + otherRequests);
    // parse throws on empty text, so a merged record that was never written fails the test here.
    const nlohmann::json out = nlohmann::json::parse(readFile(merged));
    EXPECT_EQ(out["run"]["runs"], 2);
    EXPECT_EQ(out["totals"]["requests"], requests + otherRequests);
    EXPECT_FALSE(out["series"]["seconds"].empty());
    // The line break pins the whole number: without it, a total of 12 would also be found in 123.
    EXPECT_NE(readFile(metrics).find("resolvload_requests_total " + std::to_string(requests + otherRequests) + "\n"),
              std::string::npos);
    RunResult again = runBinary(merge, {merge, "--values", merged});
    EXPECT_EQ(again.status, 0) << again.err;
    // With --values the request count is the first field, so everything up to the first space is
    // compared.
    EXPECT_EQ(again.out.substr(0, again.out.find(' ')), std::to_string(requests + otherRequests));

    // The shell's status is 0 only where gnuplot is found; elsewhere the picture is not checked.
    if (system("command -v gnuplot > /dev/null 2>&1") == 0) {
        const std::string picture = (dir.path / "series.png").string();
        RunResult plotted = runBinary(merge, {merge, "--plot", picture, record});
        EXPECT_EQ(plotted.status, 0) << plotted.err;
        // Byte 0 of a PNG is not a letter; bytes 1 to 3 spell the name.
        EXPECT_EQ(readFile(picture).substr(1, 3), "PNG");
    }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::string report = dir.write("report.txt", run.out);
    // The status tells the causes apart: 2 for an output place or option that is wrong whatever
    // the inputs hold, 1 for an input that was read and turned out to be a report without a
    // record.
    for (const Case& c : std::vector<Case>{
             {{"--record", dir.path.string(), record}, 2, "cannot write the merged record to " + dir.path.string()},
             {{"--openmetrics", (dir.path / "none" / "m").string(), record}, 2, "cannot create the metrics beside"},
             {{"--record", merged, report}, 1, "need run records: " + report + " is a report"},
             {{"--record", "", record}, 2, "--record needs a path"},
         }) {
        std::vector<std::string> args{merge};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = runBinary(merge, args);
        EXPECT_EQ(result.status, c.status) << c.says;
        EXPECT_EQ(result.out, "") << c.says;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

// Hostile inputs end with one line and exit 1, in bounded memory: a
// record nested 100,000 deep, an endless input of zeros, 300 MB without a
// line break, counts that wrap when added, totals that contradict each
// other. A link planted at the merged record's name is replaced, its
// target untouched.
TEST(MergeProgram, HostileInputsAreRefusedInBoundedMemory) {
    ScratchDir dir;
    const std::string record = (dir.path / "run.json").string();
    const RunResult run = runWithRecord(record);
    ASSERT_EQ(run.status, 0) << run.err;
    // ordered_json keeps the keys in the order the run wrote them, where plain json would sort
    // them on dump.
    nlohmann::ordered_json huge = nlohmann::ordered_json::parse(readFile(record));
    // Fits a signed 64-bit integer exactly, so one such record is readable; two of them add up to
    // 2^64 - 2, which does not fit.
    huge["failures"]["by_reason"]["x"] = INT64_MAX;
    // The same counts in another run: merged, they wrap.
    nlohmann::ordered_json hugeToo = huge;
    // The same run given twice is merged once, so without a different end time nothing would be
    // added and nothing could wrap.
    hugeToo["run"]["end"] = "2099-01-01T00:00:00.000Z";
    nlohmann::ordered_json lying = nlohmann::ordered_json::parse(readFile(record));
    // One above the requests is the smallest contradiction there is.
    lying["totals"]["errors"] = lying["totals"]["requests"].get<int64_t>() + 1;
    // The brackets are balanced and the document is valid JSON, so its depth alone is what gets it
    // refused.
    std::string deep = R"({"format":"resolvload-record","version":1,"x":)";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}\n";
    struct Case {
        const char* what;
        std::string command;  // for sh, $M being the merger
        std::string says;
    };
    for (const Case& c : std::vector<Case>{
             {"nested 100,000 deep", "$M " + dir.write("deep.json", deep), "nested deeper than any record"},
             {"zeros without end", "$M /dev/zero", "/dev/zero: a line or document is longer than any record"},
             {"300 MB without a line break", "head -c 300000000 /dev/zero | tr '\\0' a | $M",
              "a line or document is longer than any record"},
             {"counts that wrap",
              "$M " + dir.write("huge.json", huge.dump() + "\n") + " " +
                  dir.write("huge-too.json", hugeToo.dump() + "\n"),
              "do not fit 64 bits"},
             {"errors above requests", "$M " + dir.write("lying.json", lying.dump() + "\n"),
              "damaged record, totals.errors is above totals.requests"},
         }) {
        const std::string peakFile = (dir.path / "peak").string();
        // The command stands in double quotes, so the outer shell puts in $M before the inner one
        // starts; M is not exported and the inner shell would not know it. The pipe runs inside
        // the inner shell, which lets time cover the merger there too. -o keeps the measurement
        // out of standard error, whose lines are counted below.
        RunResult result = runBinary(
            "/bin/sh",
            {"/bin/sh", "-c", "M=" + merge + "; /usr/bin/time -f %M -o " + peakFile + " sh -c \"" + c.command + "\""});
        // Any status but 0 will do, because it comes back through time and two shells.
        EXPECT_NE(result.status, 0) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << c.what << ": " << result.err.substr(0, 300);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what << ": " << result.err;
        // The peak is the last line; time(1) says the exit status before it.
        const std::string timed = readFile(peakFile);
        // Searching from size - 2 steps over the final line break. For "Command exited with
        // non-zero status 1\n5120\n" it finds the break before 5120. With a single line rfind
        // gives npos, and npos + 1 is 0, so the whole text is taken.
        std::istringstream peak(timed.substr(timed.rfind('\n', timed.size() - 2) + 1));
        long kib = 0;
        peak >> kib;
#ifndef RESOLVLOAD_SANITIZED
        // %M counts kilobytes, so the bound is 300 MiB. Sanitizers add memory of their own, hence
        // the bound is left out of such builds.
        EXPECT_LT(kib, 300 * 1024) << c.what;
#endif
    }

    const fs::path decoy = dir.path / "decoy", out = dir.path / "merged.json";
    std::ofstream(decoy) << "keep\n";
    fs::create_symlink(decoy, out);
    RunResult merged = runBinary(merge, {merge, "--record", out.string(), record});
    EXPECT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(readFile(decoy), "keep\n");
    // symlink_status looks at the name itself. Plain status would follow a link that was still
    // there and find the decoy, a regular file as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
    EXPECT_TRUE(readFile(out).starts_with(R"({"format":"resolvload-record")"));
}

TEST(MergeProgram, RealReportsMergeAndDamageIsRefused) {
    ScratchDir dir;
    std::vector<std::string> args{merge};
    long long requests = 0;
    for (std::string host : {"", "127.0.0.1", "::1"}) {
        RunResult run = runBinary(resolvload, {resolvload, "-host", host, "-c", "2", "-d", "1"});
        Report report = parseReport(run.out);
        ASSERT_TRUE(report.found);
        requests += report.count;
        args.push_back(dir.write("report" + std::to_string(args.size()), run.out));
    }
    RunResult merged = runBinary(merge, args);
    EXPECT_EQ(merged.status, 0) << merged.err;
    Report total = parseReport(merged.out);
    ASSERT_TRUE(total.found) << merged.out;
    EXPECT_EQ(total.count, requests);
    EXPECT_EQ(total.linesBefore, 0u);
    // Three line breaks are the request count, error count and request time lines: one report, not
    // three in a row.
    EXPECT_EQ(std::count(merged.out.begin(), merged.out.end(), '\n'), 3);
    EXPECT_NE(merged.err.find("3 reports read"), std::string::npos) << merged.err;
    // The same numbers on one line, for scripts, and nothing else.
    std::vector<std::string> valuesArgs = args;
    // Options go after the program name and before the inputs.
    valuesArgs.insert(valuesArgs.begin() + 1, "--values");
    RunResult values = runBinary(merge, valuesArgs);
    EXPECT_EQ(values.status, 0) << values.err;
    // The note on how many reports were read, seen above on standard error, must be gone here.
    EXPECT_EQ(values.err, "");
    EXPECT_EQ(values.out, std::to_string(total.count) + " " + std::to_string(total.errCount) + " " +
                              std::to_string(total.min) + " " + std::to_string(total.max) + " " +
                              std::to_string(total.avg) + " " + std::to_string(total.timeoutCount) + "\n");

    // One bad input spoils the merge: named, nothing on standard output.
    args.push_back(dir.write("cut",
                             "request count\xEF\xBC\x9A"
                             "5\nerror count\xEF\xBC\x9A"
                             "0\n"));
    RunResult damaged = runBinary(merge, args);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out, "");
    EXPECT_NE(damaged.err.find("cut: damaged report, line 2: the report that began at line 1 has no request time"),
              std::string::npos)
        << damaged.err;
    RunResult missing = runBinary(merge, {merge, (dir.path / "absent").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("absent: cannot read: No such file or directory"), std::string::npos) << missing.err;
    // A readable file with only a lookup error in it is a failure, not a merge of zero requests.
    RunResult none = runBinary(merge, {merge, dir.write("none", "lookup x: no such host\n")});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("none: no report in it"), std::string::npos);
}

TEST(SweepProgram, RefusesNamesThatSendNoQuery) {
    ScratchDir dir;
    for (std::string host : {"", "127.0.0.1", "localhost", "bad name"}) {
        RunResult run = runBinary(sweep, {sweep, "-host", host, "-o", (dir.path / "out").string()});
        EXPECT_EQ(run.status, 2) << host;
        EXPECT_NE(run.err.find("sends no query"), std::string::npos) << run.err;
        // All four names share one output path, so looking after each run shows that the refusal
        // comes before the directory is made.
        EXPECT_FALSE(fs::exists(dir.path / "out"));
    }
}

// rfind with position 0 can match only at the start, which makes it a prefix test. An empty or
// missing file gives false.
bool isPng(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

bool gnuplotInstalled() { return system("command -v gnuplot > /dev/null 2>&1") == 0; }

TEST(SweepProgram, MeasuresTheToolItselfWhenAsked) {
    ScratchDir dir;
    const fs::path out = dir.path / "sweep";
    RunResult run =
        runBinary(sweep, {sweep, "-host", "127.0.0.1", "-self", "-c", "1,2", "-d", "1", "-o", out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string csv = readFile(out / "sweep.csv");
    // The header and one row for each of the slot counts 1 and 2.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
    EXPECT_EQ(csv.rfind("slots,requests,", 0), 0u);
    EXPECT_NE(csv.find("\n2,"), std::string::npos);
    std::string table = readFile(out / "sweep.txt");
    EXPECT_NE(table.find("knee: "), std::string::npos) << table;
    // Standard output: the header, one line a step, then the knee.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), table.substr(0, table.find('\n')));
    EXPECT_NE(run.out.find("knee: "), std::string::npos);
    if (gnuplotInstalled()) {
        EXPECT_TRUE(isPng(readFile(out / "sweep.png")));
    }
    // An existing directory is not written into.
    RunResult again =
        runBinary(sweep, {sweep, "-host", "127.0.0.1", "-self", "-c", "1", "-d", "1", "-o", out.string()});
    // Status 1, not 2: the arguments are valid, and it is the directory left by the first sweep
    // that stands in the way.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("cannot make the directory"), std::string::npos);
}

// SIGINT once the first step is written: the steps finished so far are
// kept, with their knee, and the status says so. The signal waits for the
// first step, however long this machine takes to run it.
TEST(SweepProgram, InterruptedSweepKeepsWhatItMeasured) {
    ScratchDir dir;
    const fs::path out = dir.path / "sweep";
    // Without set -m a non-interactive shell starts background commands with SIGINT ignored, and
    // the signal would be lost. The loop waits for a row starting with "1,", which the header
    // cannot match, and hides grep's complaints while the file does not exist yet. wait then
    // yields the sweep's status, passed on through standard error.
    const std::string script = "set -m; " + sweep + " -host 127.0.0.1 -self -c 1,2,3,4 -d 1 -o " + out.string() +
                               " & p=$!; while ! grep -q '^1,' " + (out / "sweep.csv").string() +
                               " 2> /dev/null; do sleep 0.05; done; kill -INT $p; wait $p; echo \"status $?\" >&2";
    RunResult run = runBinary("/bin/sh", {"/bin/sh", "-c", script}, 60s);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_NE(run.err.find("status 130\n"), std::string::npos) << run.err;
    std::string csv = readFile(out / "sweep.csv");
    // The header and the step or two that finished: never all four.
    const auto lines = std::count(csv.begin(), csv.end(), '\n');
    // Two lines are the header and the step the script waited for; a full sweep would have five.
    EXPECT_GE(lines, 2) << csv;
    EXPECT_LT(lines, 5) << csv;
    EXPECT_NE(readFile(out / "sweep.txt").find("knee: "), std::string::npos);
    EXPECT_NE(run.err.find("interrupted; what was measured before is kept"), std::string::npos) << run.err;
}

// A value of the environment that is none, or a transport that cannot be
// had, is refused before any run with the same line and status by every
// program that runs a load or runs others that do.
TEST(EveryProgram, RefusesTheSameEnvironmentAlike) {
    ScratchDir dir;
    // A valid scenario, so that only the environment can be the reason for a refusal.
    const std::string file = dir.write("s.yaml", "names: [{name: 127.0.0.1}]\nstages: [{seconds: 1, slots: 1}]\n");
    // Most rows need one variable, but the linger row also sets an address to listen on, hence a
    // list. The row expecting a bind error uses an address from the documentation range, which a
    // host does not normally own.
    const struct {
        std::vector<std::pair<const char*, const char*>> values;
        const char* said;
    } cases[] = {
        {{{"RESOLVLOAD_TRANSPORT", "bogus"}}, "RESOLVLOAD_TRANSPORT must be auto, epoll or io_uring"},
        {{{"RESOLVLOAD_IO_URING_REFUSE", "direct"}}, "RESOLVLOAD_IO_URING_REFUSE must name all or some of"},
        {{{"RESOLVLOAD_CPUS", "2m"}}, "RESOLVLOAD_CPUS must be a whole number of CPUs from 1 to 4096"},
        {{{"RESOLVLOAD_LABELS", "pod=a,pod=b"}}, "RESOLVLOAD_LABELS: pod is given twice"},
        {{{"RESOLVLOAD_METRICS", "nowhere"}}, "RESOLVLOAD_METRICS: \"nowhere\" is not ADDRESS:PORT"},
        {{{"RESOLVLOAD_METRICS", "192.0.2.1:9464"}}, "RESOLVLOAD_METRICS: cannot listen on 192.0.2.1:9464: bind:"},
        {{{"RESOLVLOAD_METRICS", "127.0.0.1:9464"}, {"RESOLVLOAD_METRICS_LINGER", "x"}},
         "RESOLVLOAD_METRICS_LINGER: \"x\" is not 0 to 3600 seconds"},
        {{{"RESOLVLOAD_START_AT", "tomorrow"}}, "RESOLVLOAD_START_AT \"tomorrow\" is no UTC time"},
        {{{"RESOLVLOAD_ERROR_LINES", "some"}}, "RESOLVLOAD_ERROR_LINES: \"some\" is neither all nor first"},
        {{{"RESOLVLOAD_FAILED_RULE_STATUS", "2"}}, "RESOLVLOAD_FAILED_RULE_STATUS: \"2\" is neither 0 nor 1"},
        {{{"RESOLVLOAD_RESOLVER", "uclibc"}}, "RESOLVLOAD_RESOLVER: \"uclibc\" is not glibc, musl, musl-1.2.3 or go"},
    };
    // These command lines are valid as they stand. The sweep's output directory is the same for
    // every row, which the last check relies on.
    const std::vector<std::vector<std::string>> programs{
        {resolvload, "-host", "127.0.0.1", "-c", "1", "-d", "1"},
        {scenario, "--no-progress", file},
        {sweep, "-host", "127.0.0.1", "-self", "-c", "1", "-d", "1", "-o", (dir.path / "sweep").string()}};
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.values) setenv(name, value, 1);
        for (const std::vector<std::string>& program : programs) {
            const RunResult refused = runBinary(program[0], program);
            const std::string name = fs::path(program[0]).filename().string();
            EXPECT_EQ(refused.status, 2) << name << ": " << c.said;
            EXPECT_EQ(refused.err.rfind(name + ": " + c.said, 0), 0u) << refused.err;
            // The first line break must be the last byte. Empty output would pass this line, as
            // both sides become npos, but it fails the prefix check before it.
            EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << name << ": one line: " << refused.err;
        }
        // Cleared before the next row, or its programs could complain about this row's variable
        // instead.
        for (const auto& [name, value] : c.values) unsetenv(name);
    }
    // io_uring asked for where the kernel refuses it is no usage error.
    setenv("RESOLVLOAD_TRANSPORT", "io_uring", 1);
    // Taken by value because the wrapper is inserted in front. That moves the tool from index 0 to
    // 1, where its name is read for the expected message.
    for (std::vector<std::string> program : programs) {
        program.insert(program.begin(), withoutIoUring);
        const RunResult refused = runBinary(withoutIoUring, program);
        const std::string name = fs::path(program[1]).filename().string();
        // The setting is a valid one that this system cannot fulfil, so the status is 1 where the
        // rows above have 2.
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_EQ(refused.err.rfind(name + ": io_uring cannot be used here: ", 0), 0u) << refused.err;
    }
    unsetenv("RESOLVLOAD_TRANSPORT");
    EXPECT_FALSE(fs::exists(dir.path / "sweep")) << "the sweep began before refusing";
}

}  // namespace

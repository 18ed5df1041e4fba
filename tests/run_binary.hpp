#pragma once
// Runs the built program as an operator would and collects what it wrote.
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// `argv` is passed as it is, argv[0] included; an empty vector starts the
// program without even an invocation name. The child is killed after
// `killAfter` if it has not ended by then (status then reports the signal).
// Where the child's standard output goes: a pipe read into `out`, a pipe
// whose reading end is already closed, or a file such as /dev/full.
struct Stdout {
    enum class Kind { captured, closedPipe, file } kind = Kind::captured;
    std::string path;
};

// `stopSignal` is what the child is sent at `killAfter`.
RunResult runBinary(const std::string& path, const std::vector<std::string>& argv,
                    std::chrono::milliseconds killAfter = std::chrono::seconds(30), const Stdout& stdoutTo = {},
                    int stopSignal = SIGKILL);

// The counts of a report, parsed from its two lines; found is false if the
// output has no report.
struct Report {
    bool found = false;
    long long count = 0, errCount = 0, min = 0, max = 0, avg = 0, timeoutCount = 0;
    size_t linesBefore = 0;  // lines written before the report
};
Report parseReport(const std::string& out);

/*
 * Starts a program with its output and error streams on pipes, gathers both until they end and
 * reports how the program finished. One loop does the reading and watches the deadline, so a child
 * that fills one pipe cannot block while the other is being read. The second half turns captured
 * output into the figures of its first report.
 */
#include "run_binary.hpp"

#include "report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

RunResult runBinary(const std::string& path, const std::vector<std::string>& argv, std::chrono::milliseconds killAfter,
                    const Stdout& stdoutTo, int stopSignal) {
    RunResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 at 1 and 2
    // do not inherit the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
    int childOut = outPipe[1];
    if (stdoutTo.kind == Stdout::Kind::closedPipe) {
        // Closed before the child starts, so even its first write finds no reader.
        close(outPipe[0]);
        outPipe[0] = -1;
    } else if (stdoutTo.kind == Stdout::Kind::file) {
        childOut = open(stdoutTo.path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childOut, 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child starts with every signal at its default, whatever the
    // test runner ignores: a closed pipe then ends it as it would any program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent has to give up its writing ends, or the reads below would never see end of file
    // and the loop would not finish.
    close(outPipe[1]);
    if (childOut != outPipe[1]) close(childOut);
    close(errPipe[1]);
    if (spawned != 0) return result;
    if (stdoutTo.kind == Stdout::Kind::file && outPipe[0] >= 0) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    // poll skips entries with a negative descriptor, which is how a stream that is closed or not
    // captured drops out.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = outPipe[0] >= 0 ? 2 : 1;
    bool killed = false;
    while (open > 0) {
        auto left = killAfter - (std::chrono::steady_clock::now() - start);
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        // The remainder is cut to whole milliseconds, so less than one counts as expired. The
        // signal is sent once; after that the loop goes on collecting what is left in the pipes.
        if (wait <= 0 && !killed) {
            kill(pid, stopSignal);
            killed = true;
        }
        poll(fds, 2, killed ? -1 : wait);
        for (int i = 0; i < 2; ++i) {
            // A hang-up also needs a read: it returns any remaining data first and then 0, which
            // closes the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Exit code 2 gives 2; death by SIGKILL gives -9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

Report parseReport(const std::string& out) {
    // Read as the companions read it: error lines of requests still in
    // flight may fall before, between or after the report's two writes.
    ReportReader reader = readReports(out);
    Report report;
    // Damaged output is treated like output without a report: found stays false and the counts
    // stay 0.
    if (reader.damage() || reader.reports().empty()) return report;
    const ReadReport& first = reader.reports().front();
    report.found = true;
    report.count = first.stats.count;
    report.errCount = first.stats.errCount;
    report.min = first.stats.min;
    report.max = first.stats.max;
    report.avg = first.mean;
    report.timeoutCount = first.stats.timeoutCount;
    report.linesBefore = first.firstLine - 1;
    return report;
}

/*
 * Builds the axis part of a gnuplot script, filters strings meant for one, and finds and runs the
 * program itself as a child process. The functions share no state. runGnuplot() blocks until the
 * child ends and answers false alike for a missing program and a failed script, so haveGnuplot()
 * is the way to tell the two apart beforehand.
 */
#include "companions/gnuplot.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace companions {

std::string gnuplotText(std::string_view text) {
    std::string out;
    // An allow list, so quotes, backslashes, line ends and non-ASCII bytes all go: "it's 50%"
    // becomes "its 50".
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_' || c == ':' || c == ' ' || c == ',')
            out += c;
    return out;
}

std::string rateAndLatencyAxes() {
    return "set format y '%.0f'\n"
           "set y2label 'latency (ms)'\n"
           "set ytics nomirror\n"
           "set y2tics\n"
           "set yrange [0:*]\n"
           "set y2range [0:*]\n"
           "set grid\n" +
           std::string(keyPlacement);
}

bool haveGnuplot() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/gnuplot").c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool runGnuplot(const std::string& dir, const std::string& script) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The child leaves by _exit, which skips the exit handlers and stdio buffers it copied
        // from the parent; 127 reads as failure below.
        if (chdir(dir.c_str()) != 0) _exit(127);
        // Its warnings (a flat curve's empty range) are not the operator's business.
        int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        execlp("gnuplot", "gnuplot", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace companions

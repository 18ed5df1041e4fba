#include "output_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "output.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The replacement being written, for a signal handler: a fixed buffer, as
// a handler can read nothing else safely. Its first byte is set last and
// cleared first, so that a handler never sees half a name (and removes a
// file whose name is a part of it).
char inProgressPath[4096];

void setInProgress(const std::string& path) {
    if (path.empty() || path.size() >= sizeof inProgressPath) return;
    std::memcpy(inProgressPath + 1, path.c_str() + 1, path.size());
    std::atomic_signal_fence(std::memory_order_release);
    inProgressPath[0] = path[0];
}
void clearInProgress() {
    inProgressPath[0] = '\0';
    std::atomic_signal_fence(std::memory_order_release);
}

// The permissions a new file gets from the process's umask, read once
// (umask() can only be read by setting it) while the process has one
// thread: the constructor's first call comes before any other thread.
mode_t newFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<mode_t>(0644 & ~mask);
    }();
    return mode;
}

std::string errorText(int error) { return std::strerror(error); }

std::string waitText() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(OutputFile::specialWait).count()) + " s";
}

// Writes to a non-blocking descriptor, waiting for room until `until`.
bool writeBefore(int fd, std::string_view text, Clock::time_point until, int& error) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            error = errno;
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd room{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&room, 1, static_cast<int>(left)) == 0) {
            error = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

}  // namespace

OutputFile::OutputFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
    newFileMode();
    const size_t slash = path_.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

const char* OutputFile::inProgress() { return inProgressPath; }

// A replacement's name beside the path, its last six characters made
// random and exclusive by mkostemp.
std::string OutputFile::scratchTemplate() const { return directory_ + "/." + base_ + ".XXXXXX"; }

std::string OutputFile::failed(std::string_view why) const {
    return "cannot write the " + what_ + " to " + path_ + ": " + std::string(why);
}

OutputFile::Target OutputFile::target() const {
    // The process's own streams, however they are named or redirected:
    // renaming onto one would replace /dev/stderr itself, and opening it
    // again would write over the start of a redirected file.
    struct stat followed {};
    if (::stat(path_.c_str(), &followed) == 0)
        for (int fd : {2, 1}) {
            struct stat stream {};
            if (::fstat(fd, &stream) == 0 && stream.st_dev == followed.st_dev && stream.st_ino == followed.st_ino)
                return {Kind::stream, fd, false, ""};
        }
    if (base_.empty()) return {Kind::refused, -1, false, "it names no file"};
    struct stat itself {};
    if (::lstat(path_.c_str(), &itself) != 0 || S_ISREG(itself.st_mode) || S_ISLNK(itself.st_mode))
        return {Kind::replace, -1, false, ""};
    if (S_ISFIFO(itself.st_mode)) return {Kind::special, -1, true, ""};
    if (S_ISCHR(itself.st_mode)) return {Kind::special, -1, false, ""};
    if (S_ISDIR(itself.st_mode)) return {Kind::refused, -1, false, "it is a directory"};
    return {Kind::refused, -1, false, "it is neither a file, a FIFO nor a character device"};
}

std::optional<std::string> OutputFile::check() const {
    const Target t = target();
    switch (t.kind) {
        case Kind::stream: return std::nullopt;
        case Kind::refused: return failed(t.why);
        case Kind::special: {
            // A FIFO is not opened before the end: its reader may come later.
            if (t.fifo) return std::nullopt;
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return failed(errorText(errno));
            ::close(fd);
            return std::nullopt;
        }
        case Kind::replace: break;
    }
    std::string scratch = scratchTemplate();
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) return "cannot create the " + what_ + " beside " + path_ + ": " + errorText(errno);
    ::close(fd);
    ::unlink(scratch.c_str());
    return std::nullopt;
}

std::optional<std::string> OutputFile::write(std::string_view text) const {
    const Target t = target();
    switch (t.kind) {
        case Kind::stream:
            if (writeAll(t.fd, text)) return std::nullopt;
            return failed(errorText(errno));
        case Kind::refused: return failed(t.why);
        case Kind::special: return writeSpecial(text);
        case Kind::replace: return replace(text);
    }
    return failed("unknown kind of file");
}

// A FIFO's reader may not be there yet (its open fails with ENXIO): it is
// tried again until the wait is up, and so is a full pipe.
std::optional<std::string> OutputFile::writeSpecial(std::string_view text) const {
    const auto until = Clock::now() + specialWait;
    int fd = -1;
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO && errno != EINTR) return failed(errorText(errno));
        if (Clock::now() >= until) return failed("nobody opened it for reading within " + waitText());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int error = 0;
    const bool written = writeBefore(fd, text, until, error);
    ::close(fd);
    if (written) return std::nullopt;
    if (error == ETIMEDOUT) return failed("nobody read it within " + waitText());
    return failed(errorText(error));
}

std::optional<std::string> OutputFile::replace(std::string_view text) const {
    std::string scratch = scratchTemplate();
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) return failed(errorText(errno));
    setInProgress(scratch);
    bool written = ::fchmod(fd, newFileMode()) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    const bool renamed = written && ::rename(scratch.c_str(), path_.c_str()) == 0;
    if (written && !renamed) error = errno;
    if (!renamed) ::unlink(scratch.c_str());
    clearInProgress();
    if (!renamed) return failed(errorText(error));
    return std::nullopt;
}

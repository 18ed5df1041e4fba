#include "output_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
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

// The directory `path` names, opened a component at a time (O_PATH: only
// to make and rename files in). A symbolic link on the way is followed
// only where no other user could have put it there: in a directory others
// may write to (world-writable, or sticky), only a link of this process's
// own user or of the directory's owner, as the kernel's protected_symlinks
// rule for sticky directories has it. -1, with why in `why`, otherwise.
int openTrustedDirectory(const std::string& path, std::string& why) {
    int at = ::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        why = errorText(errno);
        return -1;
    }
    FileDescriptor current(at);
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        struct stat link {
        }, parent{};
        if (::fstatat(current.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
            ::fstat(current.get(), &parent) == 0 && (parent.st_mode & (S_IWOTH | S_ISVTX)) != 0 &&
            link.st_uid != ::geteuid() && link.st_uid != parent.st_uid) {
            why = part + " is a link another user may have made in a directory others can write to";
            return -1;
        }
        const int next = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) {
            why = errorText(errno);
            return -1;
        }
        current = FileDescriptor(next);
    }
    return current.release();
}

// A name of its own beside `base`, random, tried until one is free.
int createScratch(int directory, const std::string& base, std::string& name, mode_t mode) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        name = "." + base + ".";
        for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
        const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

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

void OutputFile::discard() const {
    if (heldScratch_.get() < 0) return;
    ::unlinkat(heldDirectory_.get(), heldName_.c_str(), 0);
    heldScratch_ = FileDescriptor();
    clearInProgress();
}

std::optional<std::string> OutputFile::makeScratch(FileDescriptor& directory, std::string& scratch,
                                                   FileDescriptor& fd) const {
    std::string why;
    directory = FileDescriptor(openTrustedDirectory(directory_, why));
    if (directory.get() < 0) return "cannot create the " + what_ + " beside " + path_ + ": " + why;
    fd = FileDescriptor(createScratch(directory.get(), base_, scratch, newFileMode()));
    if (fd.get() < 0) return "cannot create the " + what_ + " beside " + path_ + ": " + errorText(errno);
    return std::nullopt;
}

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
    FileDescriptor directory, fd;
    std::string scratch;
    if (std::optional<std::string> cannot = makeScratch(directory, scratch, fd)) return cannot;
    ::unlinkat(directory.get(), scratch.c_str(), 0);
    return std::nullopt;
}

std::optional<std::string> OutputFile::reserve() {
    if (target().kind != Kind::replace) return check();
    if (std::optional<std::string> cannot = makeScratch(heldDirectory_, heldName_, heldScratch_)) return cannot;
    setInProgress(directory_ + "/" + heldName_);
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

// Into the replacement reserve() made, or one made now; renamed over the
// path in the directory it was made in, however the path's directories
// changed since.
std::optional<std::string> OutputFile::replace(std::string_view text) const {
    FileDescriptor directory = std::move(heldDirectory_), scratch = std::move(heldScratch_);
    std::string name = std::move(heldName_);
    if (scratch.get() < 0) {
        if (std::optional<std::string> cannot = makeScratch(directory, name, scratch)) return cannot;
        setInProgress(directory_ + "/" + name);
    }
    bool written =
        ::fchmod(scratch.get(), newFileMode()) == 0 && writeAll(scratch.get(), text) && ::fsync(scratch.get()) == 0;
    int error = errno;
    if (::close(scratch.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    const bool renamed = written && ::renameat(directory.get(), name.c_str(), directory.get(), base_.c_str()) == 0;
    if (written && !renamed) error = errno;
    if (!renamed) ::unlinkat(directory.get(), name.c_str(), 0);
    clearInProgress();
    if (!renamed) return failed(errorText(error));
    return std::nullopt;
}

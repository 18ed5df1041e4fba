#pragma once
// A whole file that a program was asked to write: a run record, a merged
// record, metrics, a picture, a sweep's table. The programs run as root on
// other people's machines, so the only name ever written through is the
// one given, and never by following a link:
//
// - a path that is the process's own standard output or error
//   (/dev/stderr, /proc/self/fd/2, or the file either was redirected to)
//   is written through that descriptor, after what is already there;
// - a FIFO or a character device named as it is (not through a link) is
//   written directly, without blocking: a FIFO that nobody opens or reads
//   is given up after `specialWait`, with one line;
// - anything else (a regular file, no file yet, a symbolic link) is
//   replaced whole: the text goes to a new file of a random name beside
//   it, created exclusively, synced, then renamed over the path. The
//   rename replaces a link itself; the link's target is never opened.
// - a directory, a block device or a socket is refused.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class OutputFile {
public:
    static constexpr std::chrono::milliseconds specialWait{3000};

    // `what` names the file in error lines: "cannot write the `what` to PATH".
    explicit OutputFile(std::string path, std::string what = "record");

    // Checks, before the work whose result it will hold, that the file can
    // be made: the error line when it cannot. Nothing is left behind.
    std::optional<std::string> check() const;
    // Writes `text` whole; the error line when it fails.
    std::optional<std::string> write(std::string_view text) const;

    const std::string& path() const { return path_; }
    // Whether the path is the process's own standard output or error: a
    // log, as a container's is.
    bool isOwnStream() const { return target().kind == Kind::stream; }

    // The replacement being written at this moment, or "": a handler of a
    // signal that ends the process mid-write removes it. Safe to read in a
    // signal handler.
    static const char* inProgress();

private:
    enum class Kind { stream, special, replace, refused };
    struct Target {
        Kind kind;
        int fd = -1;        // the stream's descriptor
        bool fifo = false;  // a special file that is a FIFO
        std::string why;    // refused
    };
    Target target() const;
    std::string failed(std::string_view why) const;
    std::string scratchTemplate() const;
    std::optional<std::string> writeSpecial(std::string_view text) const;
    std::optional<std::string> replace(std::string_view text) const;

    std::string path_;
    std::string what_;
    std::string directory_;  // where a replacement is made
    std::string base_;       // the last part of the path
};

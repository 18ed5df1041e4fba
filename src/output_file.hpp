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
//   The directory is opened a component at a time, and a link on the way
//   that another user could have put there (in a directory others may
//   write to, a link of neither this user nor the directory's owner) is
//   refused, so that a root process never writes where such a link
//   points.
// - a directory, a block device or a socket is refused.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "file_descriptor.hpp"

class OutputFile {
public:
    static constexpr std::chrono::milliseconds specialWait{3000};

    // `what` names the file in error lines: "cannot write the `what` to PATH".
    explicit OutputFile(std::string path, std::string what = "record");

    // Checks, before the work whose result it will hold, that the file can
    // be made: the error line when it cannot. Nothing is left behind.
    std::optional<std::string> check() const;
    // As check(), and the replacement is made now and held open, so that
    // writing it needs no descriptor the work may have taken (a run's
    // sockets, to the open-files limit). It is removed where the file is
    // never written, and by a signal that ends the process before then.
    std::optional<std::string> reserve();
    // What reserve() made, removed: for a program that ends at once
    // (_exit) without writing it.
    void discard() const;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&&) = default;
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
    std::optional<std::string> writeSpecial(std::string_view text) const;
    std::optional<std::string> replace(std::string_view text) const;
    // A new replacement in the directory, opened: its name in `scratch`,
    // its descriptor, and the directory's in `directory`; the error line,
    // or nothing.
    std::optional<std::string> makeScratch(FileDescriptor& directory, std::string& scratch, FileDescriptor& fd) const;

    std::string path_;
    std::string what_;
    std::string directory_;  // where a replacement is made
    std::string base_;       // the last part of the path
    // What reserve() made and holds until write().
    mutable FileDescriptor heldDirectory_, heldScratch_;
    mutable std::string heldName_;
};

/*
 * Reads a regular file whole into a string, asking for at most one byte more than the caller's
 * cap. readBoundedFile lets fstat settle what was opened before it reads, then fills a growing
 * buffer until the file ends or passes the cap. After an empty result, unreadableReason takes the
 * first warning left by that call, or opens the path again to learn the error.
 */
#include "bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Whole mebibytes are written short and other sizes exactly: 2097152 gives "2 MiB", 1500000 gives
// "1500000 bytes".
std::string sizeText(size_t bytes) {
    return bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                                        : std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> readBoundedFile(const std::string& path, size_t cap, std::vector<std::string>& warnings) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat status {};
    const std::string tooLarge = path + " is larger than " + sizeText(cap) + "; taken as unreadable";
    if (fstat(fd, &status) != 0) {
        // Unreadable, like a file that cannot be opened.
    } else if (!S_ISREG(status.st_mode)) {
        warnings.push_back(path + " is not a regular file; taken as unreadable");
    } else if (static_cast<uint64_t>(status.st_size) > cap) {
        warnings.push_back(tooLarge);
    } else {
        // One byte more than the cap tells a file that grew past it.
        std::string content(static_cast<size_t>(status.st_size) + 1, '\0');
        size_t filled = 0;
        for (;;) {
            // The size from fstat may be too small, as for /proc files that report 0: the buffer
            // then starts at 1 byte and doubles, up to cap + 1, where filling it ends the loop.
            if (filled == content.size()) content.resize(std::min(content.size() * 2, cap + 1));
            ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || (filled += static_cast<size_t>(n)) > cap) break;
        }
        if (filled > cap) {
            warnings.push_back(tooLarge);
        } else {
            content.resize(filled);
            text = std::move(content);
        }
    }
    ::close(fd);
    return text;
}

std::string unreadableReason(const std::string& path, const std::vector<std::string>& warnings) {
    if (!warnings.empty()) return warnings.front();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return "it could not be read";
    }
    return std::strerror(errno);
}

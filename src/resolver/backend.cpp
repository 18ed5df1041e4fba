/*
 * Gets the kernel's receive times for datagrams and reads the same clock for send times, both as
 * nanoseconds in one 64-bit number.
 */
#include "resolver/backend.hpp"

#include <time.h>

namespace resolver {

int64_t receiveStamp(const msghdr& message) {
    auto& header = const_cast<msghdr&>(message);  // the macros take no const
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        // The length is checked too, so that the copy below never reads past a short control
        // message.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec at{};
        __builtin_memcpy(&at, CMSG_DATA(c), sizeof at);
        return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
    }
    return 0;
}

int64_t realtimeNanos() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool Backend::askForStamps(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

}  // namespace resolver

#pragma once
// What the io_uring backend's set-up, submissions and completions share:
// its receive buffers, the stamps of its receives, the sockets all rings
// hold. For ring*.cpp alone.
#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "resolver/message.hpp"
#include "resolver/ring.hpp"

namespace resolver {

// Each provided receive buffer is large enough for any datagram; only the
// pages a reply touches become resident.
constexpr size_t bufferSize = 65536;
static_assert(bufferSize >= maxUdpMessageSize);

// Sockets the rings of this process hold or are opening. An open that the
// open-files limit would refuse is refused here, at once, as the epoll
// backend's socket() is: otherwise every free slot's open would go into
// the ring before the kernel refused any, and a -c far above the limit
// would hold memory for all of them.
inline std::atomic<int64_t> socketsHeld{0};

// Waits that the kernel need not count as iowait (Linux 6.15): its feature
// bit and its io_uring_enter flag, which this liburing does not name.
constexpr unsigned featureNoIowait = 1u << 17;
constexpr unsigned enterNoIowait = 1u << 7;

// Adds `socket` to a list the ring keeps; false where memory for it
// cannot be had (the reap loop must not throw).
inline bool noted(std::vector<Socket*>& list, Socket& socket) {
    try {
        list.push_back(&socket);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A stamped receive's message header and control data, which the kernel
// writes when the datagram comes: kept by the ring and lent to a socket
// for the time of its receive, so that sockets need no room for them.
struct StampSpace {
    msghdr message{};
    iovec part{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))]{};
};

// The provided receive buffers and the ring the kernel takes them from.
struct Ring::Buffers {
    io_uring_buf_ring* ring = nullptr;
    size_t ringBytes = 0;
    uint8_t* memory = nullptr;
    size_t memoryBytes = 0;
    int mask = 0;

    ~Buffers() {
        if (memory) munmap(memory, memoryBytes);
        if (ring) munmap(ring, ringBytes);
    }
    uint8_t* at(uint16_t id) const { return memory + static_cast<size_t>(id) * bufferSize; }
    void give(uint16_t id, int offset) { io_uring_buf_ring_add(ring, at(id), bufferSize, id, mask, offset); }
};

}  // namespace resolver

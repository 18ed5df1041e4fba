// The ring's submissions: every system call of an exchange queued as an
// entry, submitted when the loop waits or the queue fills.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "resolver/ring.hpp"
#include "resolver/ring_parts.hpp"

namespace resolver {

// A free entry of the submission queue, or none where the queue is full
// and the kernel takes none of it (out of memory, completions it cannot
// post): the operation then fails at once rather than wait for room.
io_uring_sqe* Ring::submission(void* userData) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    for (int tries = 0; !sqe && tries < 3; ++tries) {
        // The queue is full: what is in it goes to the kernel first.
        stampSends();
        const int submitted = io_uring_submit(&ring_);
        if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) break;
        sqe = io_uring_get_sqe(&ring_);
    }
    if (sqe) io_uring_sqe_set_data(sqe, userData);
    return sqe;
}

void Ring::onSocket(io_uring_sqe* sqe, const Socket& socket) {
    if (socket.direct) sqe->flags |= IOSQE_FIXED_FILE;
}

void Ring::inBackground(io_uring_sqe* sqe) const {
    if (features_ & skipSuccess) sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

// Datagrams go to the kernel when the queue is submitted, not when they
// are queued: their send time is taken just before.
void Ring::stampSends() {
    if (stampsDue_.empty()) return;
    const int64_t now = realtimeNanos();
    for (Socket* socket : stampsDue_) socket->sentAt = now;
    stampsDue_.clear();
}

bool Ring::submitted(Socket& socket, int completions) {
    socket.remaining = completions;
    socket.result = 0;
    return false;
}

// An operation no submission could be had for completes at once.
bool Ring::refused(Socket& socket) {
    socket.doing = Socket::Doing::nothing;
    socket.result = -EBUSY;
    return true;
}

void Ring::armWake() {
    // Its completions carry the ring itself as their mark. Where no entry
    // can be had it is armed again after the next reap.
    io_uring_sqe* sqe = submission(this);
    wakeArmed_ = sqe != nullptr;
    if (sqe) io_uring_prep_read(sqe, wakeFd_, &wakeValue_, sizeof wakeValue_, 0);
}

bool Ring::open(Socket& socket, int family, int type) {
    if (socketsHeld.fetch_add(1, std::memory_order_relaxed) >= openFilesLimit_) {
        socketsHeld.fetch_sub(1, std::memory_order_relaxed);
        socket.result = -EMFILE;
        return true;
    }
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) {
        socketsHeld.fetch_sub(1, std::memory_order_relaxed);
        return refused(socket);
    }
    socket.doing = Socket::Doing::open;
    socket.stamped = stampsWanted(type);  // asked of the kernel once it is open
    // A stamped socket is asked for its stamps by descriptor, which a
    // direct one has not; a direct one has none to close on exec.
    socket.direct = !socket.stamped && directFree_ > 0;
    if (socket.direct) {
        --directFree_;
        io_uring_prep_socket_direct_alloc(sqe, family, type, 0, 0);
    } else {
        io_uring_prep_socket(sqe, family, type | SOCK_CLOEXEC, 0, 0);
    }
    return submitted(socket, 1);
}

bool Ring::connect(Socket& socket, const sockaddr* address, socklen_t length) {
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return refused(socket);
    socket.doing = Socket::Doing::connect;
    io_uring_prep_connect(sqe, socket.fd, address, length);
    onSocket(sqe, socket);
    return submitted(socket, 1);
}

// Each datagram its own submission: the result is 0 or the first failure,
// and the socket counts those that went. Where the queue takes only some,
// those go and the rest fail.
bool Ring::sendDatagrams(Socket& socket, std::span<const std::span<const uint8_t>> datagrams) {
    socket.datagramsSent = 0;
    int queued = 0;
    for (std::span<const uint8_t> datagram : datagrams) {
        io_uring_sqe* sqe = submission(&socket);
        if (!sqe) break;
        io_uring_prep_send(sqe, socket.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        onSocket(sqe, socket);
        ++queued;
    }
    if (queued == 0) return refused(socket);
    socket.doing = Socket::Doing::send;
    if (socket.stamped && !noted(stampsDue_, socket)) socket.stamped = false;
    submitted(socket, queued);
    if (static_cast<size_t>(queued) < datagrams.size()) socket.result = -EBUSY;
    return false;
}

bool Ring::send(Socket& socket, std::span<const uint8_t> bytes) {
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return refused(socket);
    socket.doing = Socket::Doing::send;
    io_uring_prep_send(sqe, socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    onSocket(sqe, socket);
    return submitted(socket, 1);
}

// Where memory for it cannot be had, the socket goes unstamped: nothing
// between taking a submission entry and filling it may throw, or the kernel
// would run what the entry held before. The spares have room for every
// space made, so that giving one back, in the reap, never allocates.
StampSpace* Ring::lendStampSpace() {
    if (spareStampSpaces_.empty()) {
        try {
            stampSpaces_.push_back(std::make_unique<StampSpace>());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        try {
            spareStampSpaces_.reserve(stampSpaces_.size());
        } catch (const std::bad_alloc&) {
            stampSpaces_.pop_back();
            return nullptr;
        }
        return stampSpaces_.back().get();
    }
    StampSpace* space = spareStampSpaces_.back();
    spareStampSpaces_.pop_back();
    return space;
}

// A receive waits for the socket to be readable first, as no reply is there
// the moment the queries have gone, unless the kernel said after the last
// one that more was queued, or it found no buffer free: then it tries at
// once, as its datagram is there. A stamped socket's datagram comes with
// its control data, the kernel's receive time, into a space the ring lends
// it until the receive completes.
bool Ring::prepareDatagramReceive(Socket& socket, bool pollFirst) {
    if (socket.stamped && !socket.stampSpace) socket.stampSpace = lendStampSpace();
    socket.stamped = socket.stamped && socket.stampSpace;
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return false;
    if (socket.stamped) {
        StampSpace& space = *socket.stampSpace;
        space = {};  // the provided buffer, whole; only what the kernel writes is found
        space.message.msg_iov = &space.part;
        space.message.msg_iovlen = 1;
        space.message.msg_control = space.control;
        space.message.msg_controllen = sizeof space.control;
        io_uring_prep_recvmsg(sqe, socket.fd, &space.message, 0);
    } else {
        io_uring_prep_recv(sqe, socket.fd, nullptr, 0, 0);
        onSocket(sqe, socket);
    }
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    if (pollFirst) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    return true;
}

// Into a buffer the ring provides, held until release().
bool Ring::receiveDatagram(Socket& socket) {
    socket.selectsBuffer = true;
    if (!prepareDatagramReceive(socket, !std::exchange(socket.mayBeReadable, false))) {
        socket.selectsBuffer = false;
        return refused(socket);
    }
    socket.doing = Socket::Doing::receive;
    return submitted(socket, 1);
}

bool Ring::receive(Socket& socket, std::span<uint8_t> into) {
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return refused(socket);
    socket.doing = Socket::Doing::receive;
    io_uring_prep_recv(sqe, socket.fd, into.data(), into.size(), 0);
    onSocket(sqe, socket);
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    return submitted(socket, 1);
}

std::span<const uint8_t> Ring::datagram(const Socket& socket, int size) const {
    return {buffers_->at(socket.buffer), static_cast<size_t>(size)};
}

void Ring::release(Socket& socket) {
    if (!socket.selectsBuffer) return;
    socket.selectsBuffer = false;
    buffers_->give(socket.buffer, 0);
    io_uring_buf_ring_advance(buffers_->ring, 1);
}

void Ring::cancel(Socket& socket) {
    if (!socket.waiting) return;
    // A cancel that cannot be queued now is tried again after the next
    // reap; where even that cannot be noted, the operation is left to end
    // by itself.
    if (io_uring_sqe* sqe = submission(nullptr)) {
        io_uring_prep_cancel(sqe, &socket, 0);
        inBackground(sqe);
    } else {
        noted(cancelsDue_, socket);
    }
}

// A direct socket's index is free again at once: a socket opened later goes
// to the kernel after this close, which it takes first.
void Ring::close(Socket& socket) {
    io_uring_sqe* sqe = submission(nullptr);
    if (socket.direct) {
        const int none = -1;
        if (sqe)
            io_uring_prep_close_direct(sqe, static_cast<unsigned>(socket.fd));
        else
            io_uring_register_files_update(&ring_, static_cast<unsigned>(socket.fd), &none, 1);
        ++directFree_;
    } else if (sqe) {
        io_uring_prep_close(sqe, socket.fd);
    } else {
        ::close(socket.fd);
    }
    if (sqe) inBackground(sqe);
    socket.fd = -1;
    socket.direct = false;
    socketsHeld.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace resolver

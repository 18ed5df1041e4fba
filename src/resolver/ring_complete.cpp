// The ring's completions: reaped in batches, each resuming the exchange
// that waits for it.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "resolver/ring.hpp"
#include "resolver/ring_parts.hpp"

namespace resolver {

void Ring::complete(Socket& socket, int result, uint32_t flags) {
    if (socket.selectsBuffer && socket.doing == Socket::Doing::receive) {
        if (result == -ENOBUFS) {
            // Every buffer was taken when the datagram came; it waits in
            // the socket until the replies being judged give theirs back;
            // where even that cannot be noted, the receive fails.
            if (noted(starved_, socket)) return;
        }
        socket.mayBeReadable = result >= 0 && (flags & IORING_CQE_F_SOCK_NONEMPTY);
        if (flags & IORING_CQE_F_BUFFER)
            socket.buffer = static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        else
            socket.selectsBuffer = false;  // failed before a buffer was taken
        if (StampSpace* space = std::exchange(socket.stampSpace, nullptr)) {
            // The kernel may not write the control length back; the space
            // was cleared, so only what it wrote is found.
            space->message.msg_controllen = sizeof space->control;
            if (result >= 0) socket.receivedAt = receiveStamp(space->message);
            spareStampSpaces_.push_back(space);
        }
    }
    if (socket.doing == Socket::Doing::send && result >= 0) ++socket.datagramsSent;
    if (result < 0 && socket.result >= 0) socket.result = result;
    if (--socket.remaining > 0) return;
    // The first failure among the completions, else the last result.
    if (socket.result >= 0) socket.result = result;
    if (socket.doing == Socket::Doing::open) {
        if (result < 0) {
            if (socket.direct) ++directFree_;
            socket.fd = -1;
            socket.direct = false;
            socketsHeld.fetch_sub(1, std::memory_order_relaxed);
        } else {
            socket.fd = result;  // a direct socket's index
            socket.stamped = socket.stamped && !socket.direct && askForStamps(socket.fd);
        }
    }
    socket.doing = Socket::Doing::nothing;
    // Done: a cancel still to be tried would find nothing, or a socket gone.
    if (!cancelsDue_.empty()) std::erase(cancelsDue_, &socket);
    // The exchange may end, and the socket with it, before this returns.
    std::exchange(socket.waiting, {}).resume();
}

int Ring::wait(std::optional<Clock::time_point> due) {
    io_uring_cqe* cqe = nullptr;
    int result = 0;
    stampSends();
    if (features_ & noIowait) {
        result = enterWithoutIowait(due);
    } else if (due) {
        auto wait = std::max(*due - Clock::now(), Clock::duration::zero());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        __kernel_timespec timeout{nanos / 1'000'000'000, nanos % 1'000'000'000};
        result = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
    } else {
        result = io_uring_submit_and_wait(&ring_, 1);
    }
    // A wait that timed out, was interrupted, or found the kernel busy is
    // no failure: the loop looks up and waits again.
    if (result >= 0 || result == -ETIME || result == -EINTR || result == -EAGAIN || result == -EBUSY) return 0;
    return result;
}

// The submissions queued so far handed to the kernel's view of the queue;
// how many it has not yet taken. A ring without a polling thread needs no
// more than the tail's store: the system call that follows orders it.
unsigned Ring::flushSubmissions() {
    io_uring_sq& queue = ring_.sq;
    if (queue.sqe_head != queue.sqe_tail) {
        queue.sqe_head = queue.sqe_tail;
        __atomic_store_n(queue.ktail, queue.sqe_tail, __ATOMIC_RELEASE);
    }
    return queue.sqe_tail - __atomic_load_n(queue.khead, __ATOMIC_ACQUIRE);
}

// Submits what is queued and waits for a completion, until `due` where
// there is one, as io_uring_submit_and_wait_timeout does, with the flag
// that keeps the wait out of iowait: this liburing cannot pass it.
int Ring::enterWithoutIowait(std::optional<Clock::time_point> due) {
    const unsigned toSubmit = flushSubmissions();
    if (toSubmit == 0 && io_uring_cq_ready(&ring_) > 0) return 0;
    unsigned flags = IORING_ENTER_GETEVENTS | enterNoIowait;
    __kernel_timespec timeout{};
    io_uring_getevents_arg arg{};
    if (due) {
        const auto wait = std::max(*due - Clock::now(), Clock::duration::zero());
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout = {nanos / 1'000'000'000, nanos % 1'000'000'000};
        arg.ts = reinterpret_cast<uint64_t>(&timeout);
        flags |= IORING_ENTER_EXT_ARG;
    }
    const long result =
        syscall(__NR_io_uring_enter, ring_.ring_fd, toSubmit, 1, flags, due ? &arg : nullptr, due ? sizeof arg : 0);
    return result < 0 ? -errno : static_cast<int>(result);
}

bool Ring::reap() {
    // Taken out of the ring before any is acted on: a resumed exchange
    // submits again, and may have to flush the queue to do so.
    struct Completed {
        void* mark;
        int result;
        uint32_t flags;
    };
    std::array<Completed, reapBatch> batch;
    unsigned count = 0;
    unsigned head;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        if (count == batch.size()) break;
        batch[count++] = {io_uring_cqe_get_data(cqe), cqe->res, cqe->flags};
    }
    io_uring_cq_advance(&ring_, count);
    for (unsigned i = 0; i < count; ++i) {
        void* mark = batch[i].mark;
        if (!mark) continue;  // a close or a cancel nobody waits for
        if (mark == this) {
            armWake();
            continue;
        }
        complete(*static_cast<Socket*>(mark), batch[i].result, batch[i].flags);
    }
    if (!wakeArmed_ && wakeFd_ >= 0) armWake();
    retryStarved();
    for (std::vector<Socket*> due = std::exchange(cancelsDue_, {}); Socket * socket : due) cancel(*socket);
    return count == batch.size();
}

// Receives that found no buffer free go again once replies judged have
// given theirs back.
void Ring::retryStarved() {
    if (starved_.empty()) return;
    std::vector<Socket*> retry;
    retry.swap(starved_);
    for (Socket* socket : retry)
        if (!prepareDatagramReceive(*socket, false) && !noted(starved_, *socket)) complete(*socket, -ENOBUFS, 0);
    retry.clear();
    if (starved_.empty()) starved_.swap(retry);  // keeps its room
}

void Ring::flush() {
    if (io_uring_sq_ready(&ring_) == 0) return;
    stampSends();
    io_uring_submit(&ring_);
}

}  // namespace resolver

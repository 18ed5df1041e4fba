#pragma once
// One io_uring instance per event-loop thread: every system call of an
// exchange (socket, connect, send, receive, close) is a submission on it,
// and the thread's loop waits on its completions instead of on a reactor.
#include <liburing.h>

#include <asio/io_context.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resolver/completion.hpp"
#include "resolver/deadline.hpp"

namespace resolver {

class Ring {
public:
    // One submitted operation and the coroutine that waits for it. It lives
    // in the waiting exchange's frame, which outlives the operation: the
    // exchange never ends while an operation of its own is in the ring.
    class Op {
    public:
        bool pending() const { return completion_.pending(); }

    private:
        friend class Ring;
        Completion completion_;
        int remaining_ = 0;  // completions still to come
        int result_ = 0;     // the first failure among them, else the last result
        int fd_ = -1;        // for a receive into a provided buffer
        bool selectsBuffer_ = false;
        uint16_t buffer_ = 0;  // the provided buffer a receive filled
    };

    // Provided receive buffers: enough for the replies of one pass of the
    // loop at the highest rates measured; a receive that finds none free
    // waits for the next pass.
    static constexpr unsigned defaultBuffers = 512;

    // A ring for the calling thread, which alone may use it; or the reason
    // none can be had. `wakeFd` is an eventfd other threads write to so the
    // loop looks at its queue of posted handlers (-1: none). `buffers` is
    // a power of two.
    static std::unique_ptr<Ring> create(int wakeFd, std::string& reason, unsigned buffers = defaultBuffers);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // The operations, awaited as `co_await ring.socket(op, ...)`; each
    // gives the system call's result: 0 or more, or -errno.
    asio::awaitable<int> socket(Op& op, int family, int type) {
        return start(op, 1, [=](io_uring_sqe* sqe) { io_uring_prep_socket(sqe, family, type | SOCK_CLOEXEC, 0, 0); });
    }
    asio::awaitable<int> connect(Op& op, int fd, const sockaddr* address, socklen_t length) {
        return start(op, 1, [=](io_uring_sqe* sqe) { io_uring_prep_connect(sqe, fd, address, length); });
    }
    asio::awaitable<int> send(Op& op, int fd, std::span<const uint8_t> bytes) {
        return start(op, 1,
                     [=](io_uring_sqe* sqe) { io_uring_prep_send(sqe, fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    }
    // Datagrams sent together, each its own submission: the result is 0 or
    // the first failure.
    asio::awaitable<int> sendEach(Op& op, int fd, std::span<const std::span<const uint8_t>> datagrams);
    // One datagram into a buffer the ring provides: the result is its size,
    // and buffer(op) its bytes until release(op).
    asio::awaitable<int> receiveDatagram(Op& op, int fd);
    asio::awaitable<int> receive(Op& op, int fd, std::span<uint8_t> into) {
        return start(op, 1, [=](io_uring_sqe* sqe) {
            io_uring_prep_recv(sqe, fd, into.data(), into.size(), 0);
            sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        });
    }

    std::span<const uint8_t> buffer(const Op& op, int size) const;
    void release(Op& op);
    // Asks the ring to end `op` early; it completes with -ECANCELED unless
    // it was done already.
    void cancel(Op& op);
    // Closed in the background: nothing waits for the result, and no one
    // uses the number again before the kernel hands it out anew.
    void close(int fd);

    // Runs `io`'s ready handlers and the ring's completions, and expires
    // `deadlines`, until `done` says so.
    void run(asio::io_context& io, DeadlineList& deadlines, const std::function<bool()>& done,
             const std::function<bool()>& turn);

    // The two halves of one turn of the loop (see loop.hpp).
    void waitForEvents(std::optional<DeadlineList::Clock::time_point> due);
    void dispatch();

private:
    struct Buffers;
    Ring(int wakeFd, unsigned buffers);
    bool setUp(std::string& reason);

    template <typename Prepare>
    asio::awaitable<int> start(Op& op, int submissions, Prepare prepare) {
        return op.completion_.wait([this, &op, submissions, prepare] {
            op.remaining_ = submissions;
            op.result_ = 0;
            prepare(submission(&op));
        });
    }

    io_uring_sqe* submission(void* userData);
    void prepareDatagramReceive(Op& op);
    void armWake();
    void complete(Op& op, int result, uint32_t flags);

    io_uring ring_{};
    bool initialised_ = false;
    int wakeFd_;
    unsigned bufferCount_;
    uint64_t wakeValue_ = 0;
    std::unique_ptr<Buffers> buffers_;
    std::vector<Op*> starved_;  // receives that found no free buffer
};

inline asio::awaitable<int> Ring::sendEach(Op& op, int fd, std::span<const std::span<const uint8_t>> datagrams) {
    return start(op, static_cast<int>(datagrams.size()), [this, &op, fd, datagrams](io_uring_sqe* first) {
        for (size_t i = 0; i < datagrams.size(); ++i) {
            io_uring_sqe* sqe = i == 0 ? first : submission(&op);
            io_uring_prep_send(sqe, fd, datagrams[i].data(), datagrams[i].size(), MSG_NOSIGNAL);
        }
    });
}

inline asio::awaitable<int> Ring::receiveDatagram(Op& op, int fd) {
    return start(op, 1, [this, &op, fd](io_uring_sqe* sqe) {
        op.fd_ = fd;
        op.selectsBuffer_ = true;
        io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = 0;
        sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    });
}

}  // namespace resolver

#pragma once
// The seam between the exchanges and the two transports: one small table
// of operations, the Backend, which the epoll poller (poller.cpp) and the
// io_uring ring (ring.cpp) each implement, one chosen once per loop thread.
// An exchange holds a Socket and awaits its operations; each operation is
// started on the backend, which either completes it at once (the awaiting
// coroutine goes on without suspending) or later, from reap(), by resuming
// it. Nothing is allocated per operation.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <optional>
#include <span>

namespace resolver {

class Backend;
struct StampSpace;

// The newer abilities a ring uses where the kernel has them. Each can be
// refused (RESOLVLOAD_IO_URING_REFUSE), and the ring then works as on a
// kernel without it.
enum RingFeature : unsigned {
    // The completions' work kept on the loop thread (Linux 6.1).
    deferTaskrun = 1u << 0,
    // Sockets made straight into a table registered with the ring, used by
    // their index: no entry in the process's descriptor table to take and
    // look up at every step (Linux 5.19).
    directDescriptors = 1u << 1,
    // No completion posted for a close or cancel that nobody waits for,
    // where it succeeds (Linux 5.17).
    skipSuccess = 1u << 2,
    // The loop thread's waits for completions not counted as iowait, which
    // a node's dashboards would read as a disk falling behind (Linux 6.15).
    noIowait = 1u << 3,
};
constexpr unsigned allRingFeatures = deferTaskrun | directDescriptors | skipSuccess | noIowait;

// One socket of an exchange and the one operation it has in progress. It
// lives in the exchange's frame, which never ends while an operation of its
// own is with the backend. The fields below `fd` and `result` are each
// backend's own.
struct Socket {
    int fd = -1;
    int result = 0;                   // of the operation that completed
    int datagramsSent = 0;            // by the last sendDatagrams, failed or not
    std::coroutine_handle<> waiting;  // the exchange, while it waits
    // Which operation is in progress, for the backend to finish it.
    enum class Doing : uint8_t { nothing, open, connect, send, receive } doing = Doing::nothing;
    // epoll: readiness the kernel reported while nobody waited, what the
    // waiting operation wants, and what it sends or receives into. Both:
    // whether a datagram may be queued already (io_uring: the kernel said
    // more was there after the last receive).
    uint32_t ready = 0;
    uint32_t wanted = 0;
    bool mayBeReadable = false;
    std::span<uint8_t> into;
    std::span<const uint8_t> out;
    // io_uring: whether `fd` is an index in the ring's registered table
    // (a direct descriptor), completions still to come, and the provided
    // buffer a datagram was received into.
    bool direct = false;
    int remaining = 0;
    bool selectsBuffer = false;
    uint16_t buffer = 0;
    // A datagram socket the backend chose for stamps (stampDatagrams()):
    // when its datagrams last went to the kernel, and when the kernel
    // received the datagram last read (CLOCK_REALTIME nanoseconds; 0 when
    // not known).
    bool stamped = false;
    int64_t sentAt = 0;
    int64_t receivedAt = 0;
    // io_uring: where a stamped receive's control data goes while it is
    // with the kernel; the ring's own, lent for that time.
    StampSpace* stampSpace = nullptr;
};

// The kernel's receive time in a message's control data, or 0.
int64_t receiveStamp(const msghdr& message);
// Now on the clock the kernel stamps datagrams with.
int64_t realtimeNanos();

using Clock = std::chrono::steady_clock;

class Backend {
public:
    virtual ~Backend() = default;

    // "epoll" or "io_uring".
    virtual const char* name() const = 0;
    // The newer kernel abilities it uses (RingFeature bits); nothing for a
    // backend that has none to use.
    virtual std::optional<unsigned> features() const { return std::nullopt; }

    // From now on, one datagram socket in `stampEvery` opened here carries
    // its send and receive times (Socket::sentAt, Socket::receivedAt). A
    // stamped socket costs one more system call, so only a sample is: at
    // thousands of exchanges a second the sample still holds thousands.
    static constexpr uint32_t stampEvery = 16;
    void stampDatagrams() { stamps_ = true; }

    // Each starts an operation and returns true if it completed at once,
    // with its result, 0 or more or -errno, in socket.result; otherwise
    // reap() resumes socket.waiting when it completes.
    virtual bool open(Socket& socket, int family, int type) = 0;
    virtual bool connect(Socket& socket, const sockaddr* address, socklen_t length) = 0;
    // Datagrams sent together: 0, or the first failure; either way
    // Socket::datagramsSent says how many went.
    virtual bool sendDatagrams(Socket& socket, std::span<const std::span<const uint8_t>> datagrams) = 0;
    virtual bool send(Socket& socket, std::span<const uint8_t> bytes) = 0;
    // One datagram: its size, and datagram() its bytes until release().
    virtual bool receiveDatagram(Socket& socket) = 0;
    virtual std::span<const uint8_t> datagram(const Socket& socket, int size) const = 0;
    virtual void release(Socket& socket) = 0;
    virtual bool receive(Socket& socket, std::span<uint8_t> into) = 0;
    // Ends the operation in progress early: it completes with -ECANCELED
    // unless it was done already.
    virtual void cancel(Socket& socket) = 0;
    // Closes the socket; nobody waits for it.
    virtual void close(Socket& socket) = 0;

    // The loop's half. wait() hands what is queued to the kernel and blocks
    // until a completion is ready or `due` (nullopt: no limit; the present
    // or the past: not at all); 0, or -errno when the backend can no longer
    // work. reap() resumes the operations of at most reapBatch completions
    // and says whether more may be ready; between two batches the loop
    // starts what the slots freed allow and flush()es it to the kernel.
    static constexpr int reapBatch = 64;
    virtual int wait(std::optional<Clock::time_point> due) = 0;
    virtual bool reap() = 0;
    virtual void flush() {}

protected:
    // Whether a socket of `type` about to be opened is one to stamp: stamps
    // are wanted, it is a datagram socket, and it is its turn in the sample.
    bool stampsWanted(int type) { return stamps_ && type == SOCK_DGRAM && opened_++ % stampEvery == 0; }
    // Asks the kernel to stamp what the socket `fd` receives; false if it
    // refuses, and the socket then goes unstamped.
    static bool askForStamps(int fd);

private:
    bool stamps_ = false;
    uint32_t opened_ = 0;  // datagram sockets, while stamps are wanted
};

// A socket of an exchange on the thread's backend, closed when it goes.
class BackendSocket {
public:
    explicit BackendSocket(Backend& backend) : backend_(backend) {}
    ~BackendSocket() {
        backend_.release(socket_);
        if (socket_.fd >= 0) backend_.close(socket_);
    }
    BackendSocket(const BackendSocket&) = delete;
    BackendSocket& operator=(const BackendSocket&) = delete;

    auto open(int family, int type) {
        return operation([=](Backend& backend, Socket& socket) { return backend.open(socket, family, type); });
    }
    auto connect(const sockaddr* address, socklen_t length) {
        return operation([=](Backend& backend, Socket& socket) { return backend.connect(socket, address, length); });
    }
    auto sendDatagrams(std::span<const std::span<const uint8_t>> datagrams) {
        return operation([=](Backend& backend, Socket& socket) { return backend.sendDatagrams(socket, datagrams); });
    }
    auto send(std::span<const uint8_t> bytes) {
        return operation([=](Backend& backend, Socket& socket) { return backend.send(socket, bytes); });
    }
    auto receiveDatagram() {
        return operation([](Backend& backend, Socket& socket) { return backend.receiveDatagram(socket); });
    }
    std::span<const uint8_t> datagram(int size) const { return backend_.datagram(socket_, size); }
    int datagramsSent() const { return socket_.datagramsSent; }
    // The time from the last send to the kernel's receipt of the last
    // datagram read, in nanoseconds; nothing when either is not known.
    std::optional<int64_t> wireTime() const {
        if (socket_.sentAt == 0 || socket_.receivedAt == 0) return std::nullopt;
        return std::max<int64_t>(socket_.receivedAt - socket_.sentAt, 0);
    }
    void release() { backend_.release(socket_); }
    auto receive(std::span<uint8_t> into) {
        return operation([=](Backend& backend, Socket& socket) { return backend.receive(socket, into); });
    }
    void cancel() { backend_.cancel(socket_); }

private:
    // `co_await operation(start)`: `start(backend, socket)` runs once the
    // awaiting coroutine is ready to be resumed, and the result is the
    // operation's. It holds the one pointer and the arguments, as a frame
    // keeps every awaiter of its own.
    template <typename Start>
    struct Operation {
        BackendSocket& owner;
        [[no_unique_address]] Start start;

        bool await_ready() noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            owner.socket_.waiting = awaiting;
            if (!start(owner.backend_, owner.socket_)) return true;
            owner.socket_.waiting = {};
            return false;  // done at once: go on without suspending
        }
        int await_resume() noexcept { return owner.socket_.result; }
    };
    template <typename Start>
    Operation<Start> operation(Start start) {
        return {*this, start};
    }

    Backend& backend_;
    Socket socket_;
};

}  // namespace resolver

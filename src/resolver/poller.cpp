#include "resolver/poller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "resolver/query.hpp"

namespace resolver {
namespace {

// Errors and hang-ups wake any waiter: the next system call says what
// happened.
constexpr uint32_t alwaysWakes = EPOLLERR | EPOLLHUP;

bool done(Socket& socket, int result) {
    socket.result = result;
    socket.doing = Socket::Doing::nothing;
    return true;
}

void resume(Socket& socket) {
    // The exchange may end, and the socket with it, before this returns.
    std::exchange(socket.waiting, {}).resume();
}

}  // namespace

std::unique_ptr<Poller> Poller::create(int wakeFd, std::string& reason) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        reason = std::string("epoll_create1: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Poller> poller(new (std::nothrow) Poller(epoll, wakeFd));
    if (!poller) {
        ::close(epoll);
        reason = "out of memory";
        return nullptr;
    }
    if (wakeFd >= 0) {
        // Marked by a null pointer: no socket's.
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.ptr = nullptr;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &interest) != 0) {
            reason = std::string("epoll_ctl: ") + std::strerror(errno);
            return nullptr;
        }
    }
    return poller;
}

Poller::~Poller() { ::close(epoll_); }

bool Poller::open(Socket& socket, int family, int type) {
    socket.fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) return done(socket, -errno);
    socket.stamped = stampsWanted(type) && askForStamps(socket.fd);
    // A stream waits to connect and to write; a datagram socket never
    // does, and a readiness to write would only wake the loop.
    epoll_event interest{};
    interest.events = (type == SOCK_STREAM ? EPOLLIN | EPOLLOUT : EPOLLIN) | EPOLLET;
    interest.data.ptr = &socket;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket.fd, &interest) != 0) return done(socket, -errno);
    return done(socket, socket.fd);
}

// Takes readiness for `events` reported while nobody waited.
bool Poller::take(Socket& socket, uint32_t events) {
    if (!(socket.ready & (events | alwaysWakes))) return false;
    socket.ready &= ~events;
    return true;
}

// The operation waits for `events`; false, as it did not complete.
bool Poller::waitFor(Socket& socket, uint32_t events) {
    socket.wanted = events;
    return false;
}

bool Poller::connect(Socket& socket, const sockaddr* address, socklen_t length) {
    if (::connect(socket.fd, address, length) == 0) return done(socket, 0);
    if (errno != EINPROGRESS) return done(socket, -errno);
    socket.doing = Socket::Doing::connect;
    return take(socket, EPOLLOUT) ? tryConnected(socket) : waitFor(socket, EPOLLOUT);
}

bool Poller::tryConnected(Socket& socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return done(socket, -errno);
    return done(socket, -error);
}

// The datagrams leave in as few system calls as the kernel takes (one, for
// a name's two queries), so the server is woken once. The socket counts
// those that went before any failure.
bool Poller::sendDatagrams(Socket& socket, std::span<const std::span<const uint8_t>> datagrams) {
    constexpr size_t perCall = NameQueries::capacity;
    std::array<iovec, perCall> parts;
    std::array<mmsghdr, perCall> batch{};
    socket.datagramsSent = 0;
    if (socket.stamped) socket.sentAt = realtimeNanos();
    while (static_cast<size_t>(socket.datagramsSent) < datagrams.size()) {
        const auto rest = datagrams.subspan(static_cast<size_t>(socket.datagramsSent));
        const size_t count = std::min(rest.size(), perCall);
        for (size_t i = 0; i < count; ++i) {
            parts[i] = {const_cast<uint8_t*>(rest[i].data()), rest[i].size()};
            batch[i] = {};
            batch[i].msg_hdr.msg_iov = &parts[i];
            batch[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(socket.fd, batch.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done(socket, n < 0 ? -errno : -EIO);
        socket.datagramsSent += n;
    }
    return done(socket, 0);
}

bool Poller::send(Socket& socket, std::span<const uint8_t> bytes) {
    socket.out = bytes;
    socket.doing = Socket::Doing::send;
    return trySend(socket);
}

bool Poller::trySend(Socket& socket) {
    for (;;) {
        ssize_t n = ::send(socket.fd, socket.out.data(), socket.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return done(socket, static_cast<int>(n));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return done(socket, -errno);
        if (!take(socket, EPOLLOUT)) return waitFor(socket, EPOLLOUT);
    }
}

bool Poller::receiveDatagram(Socket& socket) {
    socket.into = datagram_;
    socket.doing = Socket::Doing::receive;
    return tryReceive(socket);
}

std::span<const uint8_t> Poller::datagram(const Socket&, int size) const {
    return {datagram_.data(), static_cast<size_t>(size)};
}

bool Poller::receive(Socket& socket, std::span<uint8_t> into) {
    socket.into = into;
    socket.doing = Socket::Doing::receive;
    return tryReceive(socket);
}

// The first read waits before it tries: no reply is there the moment the
// queries have gone. After a read, the next tries first.
bool Poller::tryReceive(Socket& socket) {
    for (;;) {
        if (!socket.mayBeReadable) {
            if (!take(socket, EPOLLIN)) return waitFor(socket, EPOLLIN);
            socket.mayBeReadable = true;
        }
        const ssize_t n = socket.stamped ? receiveStamped(socket)
                                         : ::recv(socket.fd, socket.into.data(), socket.into.size(), MSG_DONTWAIT);
        if (n >= 0) return done(socket, static_cast<int>(n));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return done(socket, -errno);
        socket.mayBeReadable = false;
    }
}

// A datagram with the kernel's receive time beside it.
ssize_t Poller::receiveStamped(Socket& socket) {
    iovec part{socket.into.data(), socket.into.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.fd, &message, MSG_DONTWAIT);
    if (n >= 0) socket.receivedAt = receiveStamp(message);
    return n;
}

// What the kernel reported lets the waiting operation go on; true if it
// completed.
bool Poller::tryAgain(Socket& socket) {
    switch (socket.doing) {
        case Socket::Doing::connect: return tryConnected(socket);
        case Socket::Doing::send: return trySend(socket);
        case Socket::Doing::receive: socket.mayBeReadable = true; return tryReceive(socket);
        default: return done(socket, 0);
    }
}

void Poller::cancel(Socket& socket) {
    if (!socket.waiting) return;
    done(socket, -ECANCELED);
    resume(socket);
}

void Poller::close(Socket& socket) {
    ::close(socket.fd);
    socket.fd = -1;
    if (&socket != acting_) forgetEvents(socket);
}

// A socket closed while events read with its own are still to be acted
// on (one exchange ending another's wait, as asking every server at once
// does) leaves those events pointing at memory that is no longer its
// own: they are dropped.
void Poller::forgetEvents(const Socket& socket) {
    for (int i = next_; i < reported_; ++i)
        if (events_[static_cast<size_t>(i)].data.ptr == &socket) events_[static_cast<size_t>(i)].events = 0;
}

void Poller::onEvents(Socket& socket, uint32_t events) {
    if (!socket.waiting || !(events & (socket.wanted | alwaysWakes))) {
        socket.ready |= events;
        return;
    }
    socket.ready |= events & ~socket.wanted;
    if (tryAgain(socket)) resume(socket);
}

int Poller::wait(std::optional<Clock::time_point> due) {
    timespec timeout{};
    timespec* limit = nullptr;
    if (due) {
        auto left = std::max(*due - Clock::now(), Clock::duration::zero());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout = {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
        limit = &timeout;
    }
    next_ = 0;
    reported_ = epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), limit, nullptr);
    if (reported_ >= 0) return 0;
    const int error = errno;
    reported_ = 0;
    return error == EINTR ? 0 : -error;
}

// One batch of what the kernel reported. A full fetch may leave more ready
// in the kernel: it is fetched at once, without waiting, once the fetch in
// hand is done.
bool Poller::reap() {
    if (next_ == reported_) {
        if (reported_ < static_cast<int>(events_.size())) return false;
        reported_ = std::max(epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), 0), 0);
        next_ = 0;
    }
    const int end = std::min(reported_, next_ + reapBatch);
    while (next_ < end) {
        const epoll_event& event = events_[static_cast<size_t>(next_++)];
        if (event.events == 0) continue;  // its socket was closed meanwhile
        if (!event.data.ptr) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
            continue;
        }
        acting_ = static_cast<Socket*>(event.data.ptr);
        onEvents(*static_cast<Socket*>(event.data.ptr), event.events);
        acting_ = nullptr;
    }
    return next_ < reported_ || reported_ == static_cast<int>(events_.size());
}

}  // namespace resolver

#pragma once
// The epoll backend of one loop thread: plain non-blocking system calls,
// each done at once where it can be, and epoll to wait until one can go on,
// the operation then finished here before its exchange is resumed. Sockets
// are registered once each, edge-triggered, and never removed (closing a
// socket removes it), so a lookup costs one epoll_ctl.
#include <sys/epoll.h>

#include <array>
#include <memory>
#include <string>

#include "resolver/backend.hpp"
#include "resolver/message.hpp"

namespace resolver {

class Poller final : public Backend {
public:
    // A poller for the calling thread, or the reason none can be had.
    // `wakeFd` is an eventfd other threads write to so that the loop looks
    // up (-1: none).
    static std::unique_ptr<Poller> create(int wakeFd, std::string& reason);
    ~Poller() override;

    const char* name() const override { return "epoll"; }

    bool open(Socket& socket, int family, int type) override;
    bool connect(Socket& socket, const sockaddr* address, socklen_t length) override;
    bool sendDatagrams(Socket& socket, std::span<const std::span<const uint8_t>> datagrams) override;
    bool send(Socket& socket, std::span<const uint8_t> bytes) override;
    bool receiveDatagram(Socket& socket) override;
    std::span<const uint8_t> datagram(const Socket& socket, int size) const override;
    void release(Socket&) override {}
    bool receive(Socket& socket, std::span<uint8_t> into) override;
    void cancel(Socket& socket) override;
    void close(Socket& socket) override;

    int wait(std::optional<Clock::time_point> due) override;
    bool reap() override;

private:
    Poller(int epoll, int wakeFd) : epoll_(epoll), wakeFd_(wakeFd) {}

    bool take(Socket& socket, uint32_t events);
    bool waitFor(Socket& socket, uint32_t events);
    bool tryConnected(Socket& socket);
    bool trySend(Socket& socket);
    bool tryReceive(Socket& socket);
    ssize_t receiveStamped(Socket& socket);
    bool tryAgain(Socket& socket);
    void onEvents(Socket& socket, uint32_t events);
    void forgetEvents(const Socket& socket);
    void collect(int timeoutMillis);

    int epoll_;
    int wakeFd_;
    std::array<epoll_event, 256> events_{};
    int reported_ = 0;  // events in events_
    int next_ = 0;      // the first of them not yet acted on
    // The socket whose events are being acted on: the one socket that may
    // be closed meanwhile with no event of its own left among them.
    const Socket* acting_ = nullptr;
    // Every datagram is received here, judged and done with before anything
    // else runs on this thread; it holds the largest there is.
    std::array<uint8_t, maxUdpMessageSize> datagram_{};
};

}  // namespace resolver

#pragma once
// The epoll transport of one event-loop thread: its sockets registered
// once each, edge-triggered, and never removed (closing a socket removes
// it), so a lookup costs one epoll_ctl; the loop waits on epoll and on
// nothing else.
#include <sys/epoll.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "resolver/completion.hpp"
#include "resolver/deadline.hpp"

namespace resolver {

class Poller {
public:
    // One socket's readiness: what the kernel reported while nobody
    // waited, and the coroutine waiting for more. It outlives the socket's
    // descriptor.
    class Watch {
    private:
        friend class Poller;
        Completion completion_;
        uint32_t ready_ = 0;
        uint32_t wanted_ = 0;
    };

    // A poller for the calling thread, or the reason none can be had.
    // `wakeFd` is an eventfd other threads write to so the loop looks at
    // its queue of posted handlers (-1: none).
    static std::unique_ptr<Poller> create(int wakeFd, std::string& reason);
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Registers `fd` for `events` (EPOLLIN, EPOLLOUT); 0 or -errno.
    int add(int fd, Watch& watch, uint32_t events);
    // Takes readiness for `events` reported while nobody waited.
    bool take(Watch& watch, uint32_t events);
    // Waits until `events` are reported: 0, or -ECANCELED after cancel().
    asio::awaitable<int> wait(Watch& watch, uint32_t events);
    // Resumes a waiting coroutine at once with -ECANCELED.
    void cancel(Watch& watch);

    // Runs `io`'s ready handlers and the sockets' events, and expires
    // `deadlines`, until `done` says so.
    void run(asio::io_context& io, DeadlineList& deadlines, const std::function<bool()>& done,
             const std::function<bool()>& turn);

    // The two halves of one turn of the loop (see loop.hpp).
    void waitForEvents(std::optional<DeadlineList::Clock::time_point> due);
    void dispatch();

private:
    Poller(int epoll, int wakeFd) : epoll_(epoll), wakeFd_(wakeFd) {}

    int epoll_;
    int wakeFd_;
    std::array<epoll_event, 256> events_{};
    int reported_ = 0;
};

}  // namespace resolver

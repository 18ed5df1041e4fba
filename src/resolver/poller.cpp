#include "resolver/poller.hpp"

#include "resolver/loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace resolver {

std::unique_ptr<Poller> Poller::create(int wakeFd, std::string& reason) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        reason = std::string("epoll_create1: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Poller> poller(new Poller(epoll, wakeFd));
    if (wakeFd >= 0) {
        // Marked by a null pointer: no socket's watch.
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

int Poller::add(int fd, Watch& watch, uint32_t events) {
    epoll_event interest{};
    interest.events = events | EPOLLET;
    interest.data.ptr = &watch;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &interest) == 0 ? 0 : -errno;
}

// Errors and hang-ups wake any waiter: the next system call says what
// happened.
constexpr uint32_t alwaysWakes = EPOLLERR | EPOLLHUP;

bool Poller::take(Watch& watch, uint32_t events) {
    if (!(watch.ready_ & (events | alwaysWakes))) return false;
    watch.ready_ &= ~events;
    return true;
}

asio::awaitable<int> Poller::wait(Watch& watch, uint32_t events) {
    return watch.completion_.wait([&watch, events] { watch.wanted_ = events; });
}

void Poller::cancel(Watch& watch) {
    if (watch.completion_.pending()) watch.completion_.resume(-ECANCELED);
}

void Poller::dispatch() {
    for (int i = 0; i < reported_; ++i) {
        auto* watch = static_cast<Watch*>(events_[static_cast<size_t>(i)].data.ptr);
        uint32_t events = events_[static_cast<size_t>(i)].events;
        if (!watch) {
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
            continue;
        }
        if (watch->completion_.pending() && (events & (watch->wanted_ | alwaysWakes))) {
            watch->ready_ |= events & ~watch->wanted_;
            watch->completion_.resume(0);
        } else {
            watch->ready_ |= events;
        }
    }
}

void Poller::waitForEvents(std::optional<DeadlineList::Clock::time_point> due) {
    timespec timeout{};
    timespec* limit = nullptr;
    if (due) {
        auto left = std::max(*due - DeadlineList::Clock::now(), DeadlineList::Clock::duration::zero());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout = {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
        limit = &timeout;
    }
    reported_ = epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), limit, nullptr);
    if (reported_ < 0) reported_ = 0;
}

void Poller::run(asio::io_context& io, DeadlineList& deadlines, const std::function<bool()>& done,
                 const std::function<bool()>& turn) {
    runLoop(io, deadlines, done, turn, *this);
}

}  // namespace resolver

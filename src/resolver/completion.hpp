#pragma once
// How a coroutine waits for a transport's event loop: the awaiting
// coroutine's handler is held inside an object of the waiting exchange's
// own frame, and the loop resumes it with a result when the event comes.
// Nothing is allocated per wait.
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace resolver {

class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    bool pending() const { return resume_ != nullptr; }

    // Resumes the waiting coroutine with `result`; it may end, and this
    // object with it, before this returns.
    void resume(int result) { resume_(*this, result); }

    // Suspends the calling coroutine until resume(); `start` runs once the
    // coroutine is suspended, so the loop may not resume it before.
    template <typename Start>
    asio::awaitable<int> wait(Start start) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
            [this, start](auto handler) mutable {
                hold(std::move(handler));
                start();
            },
            asio::use_awaitable);
    }

private:
    template <typename Handler>
    void hold(Handler&& handler) {
        using Held = std::decay_t<Handler>;
        static_assert(sizeof(Held) <= sizeof(handler_) && alignof(Held) <= alignof(std::max_align_t),
                      "the awaiting coroutine's handler fits in its completion");
        new (handler_) Held(std::move(handler));
        resume_ = [](Completion& self, int result) {
            Held* held = std::launder(reinterpret_cast<Held*>(self.handler_));
            Held resumeWith(std::move(*held));
            held->~Held();
            self.resume_ = nullptr;
            std::move(resumeWith)(result);
        };
    }

    void (*resume_)(Completion& self, int result) = nullptr;
    alignas(std::max_align_t) unsigned char handler_[64];
};

}  // namespace resolver

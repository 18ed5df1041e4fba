#pragma once
// The coroutines of a request: Task<T>, started when awaited and resuming
// its awaiter when done by symmetric transfer, so a chain of tasks that
// complete at once never grows the stack. An exception thrown in a task is
// rethrown in its awaiter, so none crosses from one request into another:
// each request's outermost task catches what its lookup threw. Frames come
// from the calling thread's free lists (allocateFrame), sized by what has
// been in flight at once, so a request in steady state allocates nothing.
// A frame is freed on the thread whose loop resumes it last, which is the
// thread that made it: every request ends on its own loop thread.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <utility>

namespace resolver {

// Memory for coroutine frames: per-thread free lists by 64-byte size class.
// A frame freed goes back to its thread's list; one freed on another
// thread (never done here) would only move to that thread's list.
void* allocateFrame(std::size_t size);
void freeFrame(void* frame, std::size_t size) noexcept;

template <typename T>
class Task;

namespace detail {

struct PromiseBase {
    static void* operator new(std::size_t size) { return allocateFrame(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct ResumeAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
            return done.promise().continuation;
        }
        void await_resume() noexcept {}
    };
    ResumeAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { thrown = std::current_exception(); }

    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr thrown;
};

template <typename T>
struct Promise : PromiseBase {
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& value) {
        result.emplace(std::forward<U>(value));
    }
    T take() {
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*result);
    }
    std::optional<T> result;
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (thrown) std::rethrow_exception(thrown);
    }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;

    // No task: one to be given a coroutine before it is awaited.
    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Awaiting starts the task; its end resumes the awaiter.
    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> task;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                task.promise().continuation = awaiting;
                return task;
            }
            T await_resume() { return task.promise().take(); }
        };
        return Awaiter{handle_};
    }

private:
    std::coroutine_handle<promise_type> handle_{};
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// A coroutine that runs at once, up to its first wait, and on to its end
// without anyone awaiting it; its frame is freed at its end. It must catch
// what it throws: a throw that leaves it ends the program. Calling it may
// throw std::bad_alloc before anything ran.
struct Detached {
    struct promise_type {
        static void* operator new(std::size_t size) { return allocateFrame(size); }
        static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// Runs `task` at once, up to its first wait, and on to its end without
// anyone awaiting it; its frame and the task's are freed at the end. The
// task must catch what it throws: a throw that reaches here ends the
// program. May throw std::bad_alloc before anything ran.
void startDetached(Task<void> task);

// Runs every task of `tasks` side by side on this thread, each up to its
// first wait in turn, and ends once all have; what the first to throw
// threw is then rethrown. The tasks are taken (left empty).
Task<void> together(std::span<Task<void>> tasks);

// Readies the calling thread's frame memory. Its first use registers a
// destructor with the thread, which takes memory, and the C library ends
// the process where it cannot: a loop thread calls this before its first
// request, while memory is still there.
void prepareFramePool();

}  // namespace resolver

#include "resolver/task.hpp"

#include <array>
#include <new>

namespace resolver {
namespace {

// Frames of up to 64 × 64 bytes are kept for reuse; larger ones (none in
// a lookup) come from the heap each time.
constexpr std::size_t classBytes = 64;
constexpr std::size_t classCount = 64;

struct FreeFrame {
    FreeFrame* next;
};

struct FramePool {
    std::array<FreeFrame*, classCount> free{};
    ~FramePool() {
        for (FreeFrame*& head : free)
            while (head) ::operator delete(std::exchange(head, head->next));
    }
};

thread_local FramePool framePool;

std::size_t sizeClass(std::size_t size) { return (size + classBytes - 1) / classBytes; }

// The root of a detached task: started at once, never awaited, gone at its end.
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

Detached runDetached(Task<void> task) { co_await std::move(task); }

}  // namespace

void* allocateFrame(std::size_t size) {
    const std::size_t kind = sizeClass(size);
    if (kind >= classCount) return ::operator new(size);
    FreeFrame*& head = framePool.free[kind];
    if (!head) return ::operator new(kind* classBytes);
    return std::exchange(head, head->next);
}

void freeFrame(void* frame, std::size_t size) noexcept {
    const std::size_t kind = sizeClass(size);
    if (kind >= classCount) {
        ::operator delete(frame);
        return;
    }
    auto* freed = static_cast<FreeFrame*>(frame);
    freed->next = framePool.free[kind];
    framePool.free[kind] = freed;
}

void startDetached(Task<void> task) { runDetached(std::move(task)); }

void prepareFramePool() {
    // Any use registers the pool's destructor with the thread.
    [[maybe_unused]] FreeFrame* volatile head = framePool.free[0];
}

}  // namespace resolver

#include "resolver/task.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

namespace resolver {
namespace {

// Frames of up to 64 × 64 bytes are kept for reuse; larger ones (none in
// a lookup) come from the heap each time. New ones are cut from chunks of
// 64 KiB, so that a frame costs the heap no header of its own: a lookup
// in flight holds four.
constexpr std::size_t classBytes = 64;
constexpr std::size_t classCount = 64;
constexpr std::size_t chunkBytes = std::size_t{64} * 1024;

struct FreeFrame {
    FreeFrame* next;
};

// The head of each chunk: the chunk cut before it.
struct Chunk {
    Chunk* previous;
};
static_assert(sizeof(Chunk) <= classBytes);

struct FramePool {
    std::array<FreeFrame*, classCount> free{};
    Chunk* chunks = nullptr;
    std::byte* uncut = nullptr;  // of the newest chunk
    std::size_t uncutBytes = 0;

    // `bytes`, a whole number of classes, from the newest chunk or a new
    // one; what a chunk has left too small for it is given up.
    void* cut(std::size_t bytes) {
        if (uncutBytes < bytes) {
            auto* chunk = static_cast<Chunk*>(::operator new(chunkBytes));
            chunk->previous = chunks;
            chunks = chunk;
            uncut = reinterpret_cast<std::byte*>(chunk) + classBytes;
            uncutBytes = chunkBytes - classBytes;
        }
        void* frame = uncut;
        uncut += bytes;
        uncutBytes -= bytes;
        return frame;
    }
    ~FramePool() {
        while (chunks) ::operator delete(std::exchange(chunks, chunks->previous));
    }
};

thread_local FramePool framePool;

// Every frame takes a class of its own, even one of no bytes.
std::size_t sizeClass(std::size_t size) { return std::max<std::size_t>((size + classBytes - 1) / classBytes, 1); }

Detached runDetached(Task<void> task) { co_await std::move(task); }

}  // namespace

void* allocateFrame(std::size_t size) {
    const std::size_t kind = sizeClass(size);
    if (kind >= classCount) return ::operator new(size);
    FreeFrame*& head = framePool.free[kind];
    if (!head) return framePool.cut(kind * classBytes);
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

namespace {

// The tasks of together() still running, and the coroutine their end resumes.
struct Joint {
    size_t open = 0;
    std::coroutine_handle<> waiter;
    std::exception_ptr thrown;
};

Task<void> partOf(Task<void> task, Joint& joint) {
    try {
        co_await std::move(task);
    } catch (...) {
        if (!joint.thrown) joint.thrown = std::current_exception();
    }
    // The last one out resumes the waiter, which may end the joint: this
    // part touches nothing of it after.
    if (--joint.open == 0) joint.waiter.resume();
}

// Starts every part; one more count than parts is held while they start,
// so that parts that all end at once leave the waiter to go on by itself.
struct StartAll {
    Joint& joint;
    std::span<Task<void>> tasks;
    bool await_ready() noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter) noexcept {
        joint.waiter = waiter;
        joint.open = tasks.size() + 1;
        for (Task<void>& task : tasks) {
            try {
                startDetached(partOf(std::move(task), joint));
            } catch (...) {
                if (!joint.thrown) joint.thrown = std::current_exception();
                --joint.open;
            }
        }
        return --joint.open != 0;
    }
    void await_resume() noexcept {}
};

}  // namespace

Task<void> together(std::span<Task<void>> tasks) {
    Joint joint;
    co_await StartAll{joint, tasks};
    if (joint.thrown) std::rethrow_exception(joint.thrown);
}

void prepareFramePool() {
    // Any use registers the pool's destructor with the thread.
    [[maybe_unused]] FreeFrame* volatile head = framePool.free[0];
}

}  // namespace resolver

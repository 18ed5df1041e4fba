#pragma once
// The shape of every event-loop thread: run what is ready, wait on the
// transport no longer than the next deadline, act on what it reported and
// on the deadlines due, again until done.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "resolver/deadline.hpp"

namespace resolver {

// `transport` offers waitForEvents(due), which blocks until an event or `due`
// (nullopt: no limit; the present: not at all), and dispatch(), which acts
// on what the last wait reported. Each turn runs every ready handler, calls
// `turn` (may be empty; true when it queued work, which then must not wait
// behind a blocking wait), waits, then, inside a handler of `io` as its own
// reactor's completions would be, acts on the events and the deadlines
// due: coroutines resumed there get their frames from the thread's
// recycled memory, and what they post runs in the same turn.
template <typename Transport>
void runLoop(asio::io_context& io, DeadlineList& deadlines, const std::function<bool()>& done,
             const std::function<bool()>& turn, Transport& transport) {
    // What a wait reported is acted on before the transport is waited on
    // again: the next wait may overwrite it.
    bool dispatchQueued = false;
    auto dispatchAndExpire = [&] {
        dispatchQueued = false;
        transport.dispatch();
        deadlines.expireDue(DeadlineList::Clock::now());
    };
    for (;;) {
        if (done()) return;
        // Out of work between one caller's lookups, not told to stop.
        if (io.stopped()) io.restart();
        io.poll();
        if (done()) return;
        if (dispatchQueued) continue;
        const bool queued = turn && turn();
        std::optional<DeadlineList::Clock::time_point> due = deadlines.nextDue();
        if (queued) due = DeadlineList::Clock::now();
        transport.waitForEvents(due);
        dispatchQueued = true;
        asio::post(io, dispatchAndExpire);
    }
}

}  // namespace resolver

// The per-thread deadline list: due order, expiry, and entries that end
// before their time.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "resolver/deadline.hpp"

namespace {

using namespace std::chrono_literals;
using resolver::DeadlineList;

struct Fired {
    std::vector<int> order;
    static void note(void* target) {
        auto* what = static_cast<std::pair<Fired*, int>*>(target);
        what->first->order.push_back(what->second);
    }
};

TEST(DeadlineList, ExpiresInDueOrderAndNeverAfterAnEntryEnded) {
    asio::io_context io;
    DeadlineList list;
    resolver::DeadlineTimer timer(io, list);
    Fired fired;
    std::pair<Fired*, int> late{&fired, 30}, early{&fired, 10}, middle{&fired, 20}, gone{&fired, 15};
    DeadlineList::Entry a(list, 30ms, Fired::note, &late);
    DeadlineList::Entry b(list, 10ms, Fired::note, &early);
    DeadlineList::Entry c(list, 20ms, Fired::note, &middle);
    {
        // Ends before it is due: it must never fire, and the timer armed
        // for it must not stop the others.
        std::optional<DeadlineList::Entry> ended;
        ended.emplace(list, 5ms, Fired::note, &gone);
        ended.reset();
    }
    EXPECT_FALSE(a.expired() || b.expired() || c.expired());
    io.run_for(100ms);
    EXPECT_EQ(fired.order, (std::vector<int>{10, 20, 30}));
    EXPECT_TRUE(a.expired() && b.expired() && c.expired());
}

}  // namespace

// The per-thread deadline list: due order, expiry, and entries that end
// before their time.
#include <gtest/gtest.h>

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
    DeadlineList list;
    Fired fired;
    const auto start = DeadlineList::Clock::now();
    std::pair<Fired*, int> late{&fired, 30}, early{&fired, 10}, middle{&fired, 20}, gone{&fired, 15};
    DeadlineList::Entry a(list, 30ms, Fired::note, &late);
    DeadlineList::Entry b(list, 10ms, Fired::note, &early);
    DeadlineList::Entry c(list, 20ms, Fired::note, &middle);
    {
        // Ends before it is due: it must never fire.
        std::optional<DeadlineList::Entry> ended;
        ended.emplace(list, 5ms, Fired::note, &gone);
        ended.reset();
    }
    EXPECT_FALSE(a.expired() || b.expired() || c.expired());
    EXPECT_LE(list.nextDue().value(), start + 10ms + 5ms);
    // The loop looks a little after the middle one is due: the two due by
    // then expire in order, in batches as asked, the last stays and is next
    // due.
    EXPECT_TRUE(list.expireDue(start + 25ms, 1));
    EXPECT_EQ(fired.order, (std::vector<int>{10}));
    EXPECT_FALSE(list.expireDue(start + 25ms, 1));
    EXPECT_EQ(fired.order, (std::vector<int>{10, 20}));
    EXPECT_FALSE(a.expired());
    EXPECT_GE(list.nextDue().value(), start + 30ms);
    list.expireDue(start + 1s);
    EXPECT_EQ(fired.order, (std::vector<int>{10, 20, 30}));
    EXPECT_FALSE(list.nextDue().has_value());
    EXPECT_TRUE(a.expired() && b.expired() && c.expired());
}

}  // namespace

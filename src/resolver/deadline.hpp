#pragma once
#include <asio/steady_timer.hpp>

#include <chrono>
#include <optional>

namespace resolver {

// The deadlines of one event-loop thread's exchanges, kept in due order.
// An exchange links its deadline for as long as it waits and unlinks it
// when done, so an expiry never calls into an exchange that has ended. The
// loop that owns the list says when to look (expireDue); the list says
// when next to look (nextDue), and tells whoever waits for it when a new
// entry comes before all others.
class DeadlineList {
public:
    using Clock = std::chrono::steady_clock;

    class Entry {
    public:
        using Expire = void (*)(void* target);
        Entry(DeadlineList& list, Clock::duration timeout, Expire expire, void* target)
            : list_(&list), due_(Clock::now() + timeout), expire_(expire), target_(target) {
            list_->link(*this);
        }
        ~Entry() { list_->unlink(*this); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        bool expired() const { return expired_; }

    private:
        friend class DeadlineList;
        DeadlineList* list_;
        Clock::time_point due_;
        Expire expire_;
        void* target_;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        bool linked_ = false;
        bool expired_ = false;
    };

    // Told the due time of an entry linked at the head of the list.
    using EarliestChanged = void (*)(void* watcher, Clock::time_point due);

    DeadlineList() = default;
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    void watch(EarliestChanged notify, void* watcher) {
        notify_ = notify;
        watcher_ = watcher;
    }

    std::optional<Clock::time_point> nextDue() const {
        if (!head_) return std::nullopt;
        return head_->due_;
    }

    // Expires, in due order, every entry due by `now`.
    void expireDue(Clock::time_point now) {
        while (head_ && head_->due_ <= now) {
            Entry& entry = *head_;
            unlink(entry);
            entry.expired_ = true;
            entry.expire_(entry.target_);
        }
    }

private:
    void link(Entry& entry) {
        // Deadlines of one thread nearly always come in due order, so the
        // place is found from the tail in a step or two.
        Entry* after = tail_;
        while (after && after->due_ > entry.due_) after = after->prev_;
        entry.prev_ = after;
        entry.next_ = after ? after->next_ : head_;
        (entry.next_ ? entry.next_->prev_ : tail_) = &entry;
        (after ? after->next_ : head_) = &entry;
        entry.linked_ = true;
        if (!after && notify_) notify_(watcher_, entry.due_);
    }

    void unlink(Entry& entry) {
        if (!entry.linked_) return;
        (entry.prev_ ? entry.prev_->next_ : head_) = entry.next_;
        (entry.next_ ? entry.next_->prev_ : tail_) = entry.prev_;
        entry.linked_ = false;
    }

    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    EarliestChanged notify_ = nullptr;
    void* watcher_ = nullptr;
};

// Drives a DeadlineList from one Asio timer: the loop thread's reactor
// wakes for the earliest deadline, one timer per thread instead of one per
// exchange. The timer stays armed when an entry ends early; when it fires
// it re-arms for the new head.
class DeadlineTimer {
public:
    DeadlineTimer(asio::io_context& io, DeadlineList& list) : timer_(io), list_(list) {
        list_.watch([](void* self, DeadlineList::Clock::time_point due) { static_cast<DeadlineTimer*>(self)->arm(due); },
                    this);
    }
    ~DeadlineTimer() { list_.watch(nullptr, nullptr); }
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

private:
    void arm(DeadlineList::Clock::time_point due) {
        if (armed_ && armedFor_ <= due) return;
        armed_ = true;
        armedFor_ = due;
        timer_.expires_at(due);
        timer_.async_wait([this](const std::error_code& error) {
            if (error) return;  // re-armed for an earlier deadline meanwhile
            armed_ = false;
            list_.expireDue(DeadlineList::Clock::now());
            if (auto next = list_.nextDue()) arm(*next);
        });
    }

    asio::steady_timer timer_;
    DeadlineList& list_;
    bool armed_ = false;
    DeadlineList::Clock::time_point armedFor_{};
};

}  // namespace resolver

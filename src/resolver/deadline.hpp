#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace resolver {

// The deadlines of one event-loop thread's exchanges, kept in due order.
// An exchange links its deadline for as long as it waits and unlinks it
// when done, so an expiry never calls into an exchange that has ended. The
// loop that owns the list waits no longer than nextDue() and then calls
// expireDue(): no timer per exchange, no timer at all.
//
// An entry's expiry calls into what it cancels (a socket), so an entry is
// declared after its target: it is unlinked first, and an expiry never
// reaches a target that has gone.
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

    DeadlineList() = default;
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    std::optional<Clock::time_point> nextDue() const {
        if (!head_) return std::nullopt;
        return head_->due_;
    }

    // Expires, in due order, the entries due by `now`, at most `atMost` of
    // them; whether more are due.
    bool expireDue(Clock::time_point now, size_t atMost = SIZE_MAX) {
        for (; head_ && head_->due_ <= now && atMost > 0; --atMost) {
            Entry& entry = *head_;
            unlink(entry);
            entry.expired_ = true;
            entry.expire_(entry.target_);
        }
        return head_ && head_->due_ <= now;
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
    }

    void unlink(Entry& entry) {
        if (!entry.linked_) return;
        (entry.prev_ ? entry.prev_->next_ : head_) = entry.next_;
        (entry.next_ ? entry.next_->prev_ : tail_) = entry.prev_;
        entry.linked_ = false;
    }

    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
};

}  // namespace resolver

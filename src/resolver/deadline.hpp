#pragma once
#include <asio/steady_timer.hpp>

#include <chrono>

namespace resolver {

// The deadlines of one event-loop thread's exchanges, kept in due order
// behind a single timer. An exchange links its deadline for as long as it
// waits and unlinks it when done, so the timer never calls into an exchange
// that has ended: one timer per thread instead of one per exchange, and no
// handler outliving the frame it points into.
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

    explicit DeadlineList(asio::io_context& io) : timer_(io) {}
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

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
        if (!armed_ || entry.due_ < armedFor_) arm(entry.due_);
    }

    void unlink(Entry& entry) {
        if (!entry.linked_) return;
        (entry.prev_ ? entry.prev_->next_ : head_) = entry.next_;
        (entry.next_ ? entry.next_->prev_ : tail_) = entry.prev_;
        entry.linked_ = false;
        // The timer stays armed; when it fires it re-arms for the new head.
    }

    void arm(Clock::time_point due) {
        armed_ = true;
        armedFor_ = due;
        timer_.expires_at(due);
        timer_.async_wait([this](const std::error_code& error) {
            if (error) return;  // re-armed for an earlier deadline meanwhile
            armed_ = false;
            expireDue();
        });
    }

    void expireDue() {
        Clock::time_point now = Clock::now();
        while (head_ && head_->due_ <= now) {
            Entry& entry = *head_;
            unlink(entry);
            entry.expired_ = true;
            entry.expire_(entry.target_);
        }
        if (head_) arm(head_->due_);
    }

    asio::steady_timer timer_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    bool armed_ = false;
    Clock::time_point armedFor_{};
};

}  // namespace resolver

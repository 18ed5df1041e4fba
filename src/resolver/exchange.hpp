#pragma once
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "resolver/config.hpp"
#include "resolver/deadline.hpp"
#include "resolver/message.hpp"

namespace resolver {

class Poller;
class Ring;

// What one event-loop thread lends to every request it runs: its loop and
// the transport under it (an epoll poller or an io_uring ring, either the
// calling thread's own), its deadlines, a buffer of random bytes for query
// IDs, the rotation counter. `io` only runs the coroutines and posted
// handlers; the transport does all waiting. Nothing in it carries an
// answer from one request to another.
class NetContext {
public:
    NetContext(asio::io_context& io, Poller& poller) : io_(io), poller_(&poller) {}
    NetContext(asio::io_context& io, Ring& ring) : io_(io), ring_(&ring) {}

    asio::io_context& io() { return io_; }
    DeadlineList& deadlines() { return deadlines_; }
    Poller* poller() { return poller_; }
    Ring* ring() { return ring_; }

    // Runs the loop until `io` is stopped; `turn` is called once a turn
    // of the loop and says whether it queued work (loop.hpp).
    void run(const std::function<bool()>& turn);
    // Runs the loop until `done` says so.
    void runUntil(const std::function<bool()>& done, const std::function<bool()>& turn = {});

    // A query ID from the kernel's cryptographic random source, fetched in
    // blocks so that a query costs no extra system call.
    uint16_t randomId();

    // For `options rotate`: the server a query starts at advances each time.
    size_t nextRotation() { return rotation_++; }

    // Scratch shared by the thread's exchanges: a datagram is received,
    // judged and done with before anything else runs on this thread, and a
    // query is built and sent the same way.
    std::array<uint8_t, maxUdpMessageSize>& receiveBuffer() { return receive_; }
    std::array<uint8_t, maxQuerySize>& queryBuffer() { return query_; }

private:
    asio::io_context& io_;
    Poller* poller_ = nullptr;
    Ring* ring_ = nullptr;
    DeadlineList deadlines_;
    std::array<uint16_t, 2048> ids_{};
    size_t idsLeft_ = 0;
    size_t rotation_ = 0;
    std::array<uint8_t, maxUdpMessageSize> receive_;
    std::array<uint8_t, maxQuerySize> query_;
};

// Why an exchange gave no answer.
struct Fault {
    enum class Kind : uint8_t { none, timeout, misbehaving, closed, socketOpen, system };
    Kind kind = Kind::none;
    int error = 0;  // errno for socketOpen and system

    // The reason as error texts show it: "i/o timeout", "server
    // misbehaving", "socket: too many open files", "connection refused".
    std::string describe() const;
};

// One query of a lookup (the A or the AAAA of one candidate name) as it goes
// from server to server: what the resolver keeps of it.
struct QueryRecord {
    enum class Outcome : uint8_t { pending, addresses, noSuchHost };

    uint16_t type = typeA;
    Outcome outcome = Outcome::pending;
    Fault lastFault;                     // why the latest exchange failed, while pending
    const NameServer* server = nullptr;  // the server of the outcome or fault
};

// The queries of one name that are asked together: its A query and,
// unless AAAA is left out, its AAAA query. Never more than two.
class NameQueries {
public:
    static constexpr size_t capacity = 2;

    NameQueries() = default;
    explicit NameQueries(QueryRecord& first) { add(first); }
    void add(QueryRecord& query) {
        if (size_ < capacity) queries_[size_++] = &query;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    QueryRecord* const* begin() const { return queries_.data(); }
    QueryRecord* const* end() const { return queries_.data() + size_; }

    // Those still waiting for an outcome.
    NameQueries pending() const {
        NameQueries out;
        for (QueryRecord* query : *this)
            if (query->outcome == QueryRecord::Outcome::pending) out.add(*query);
        return out;
    }

private:
    std::array<QueryRecord*, capacity> queries_{};
    size_t size_ = 0;
};

struct ExchangeOptions {
    std::chrono::seconds timeout{5};
    bool edns0 = false;
    bool tcpOnly = false;
};

// One exchange with `server` for every query in `queries` (all for the same
// name): over a fresh connected UDP socket shared by them, and over TCP for
// a query whose reply came truncated (or for all, with tcpOnly). Each query
// ends answered (outcome set) or still pending with lastFault set.
asio::awaitable<void> exchange(NetContext& net, const NameServer& server, const WireName& name, NameQueries queries,
                               const ExchangeOptions& options);

}  // namespace resolver

#pragma once
// What the resolver keeps of its queries as they go from server to
// server, and why an exchange gave no answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "histogram.hpp"
#include "resolver/config.hpp"
#include "resolver/message.hpp"

namespace resolver {

// Why an exchange, or a lookup, gave no answer.
struct Fault {
    enum class Kind : uint8_t { none, noSuchHost, timeout, misbehaving, closed, socketOpen, system };
    Kind kind = Kind::none;
    int error = 0;  // errno for socketOpen and system

    // The reason as error texts show it: "no such host", "i/o timeout",
    // "server misbehaving", "socket: too many open files", "connection
    // refused".
    std::string describe() const;
};

// One query of a lookup (the A or the AAAA of one candidate name).
struct QueryRecord {
    enum class Outcome : uint8_t { pending, addresses, noSuchHost };

    uint16_t type = typeA;
    Outcome outcome = Outcome::pending;
    bool nameError = false;              // noSuchHost from NXDOMAIN, not from an answer without the type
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

// What the queries sent to one server came to, for the run record.
struct ServerTally {
    int64_t udpQueries = 0;
    int64_t tcpQueries = 0;
    std::array<int64_t, 16> repliesByRcode{};  // replies taken, by their rcode
    int64_t timeouts = 0;                      // queries still unanswered when their exchange timed out
    int64_t truncatedToTcp = 0;                // queries asked again over TCP after a truncated reply
    int64_t ignored = 0;                       // replies that were for no query of their exchange

    // False, with nothing changed, where a count would not fit 64 bits.
    bool merge(const ServerTally& other);
};

// What one loop thread's queries came to, kept only for a run record: by
// server, in the configuration's order, and the time on the wire of each
// UDP reply taken, from its queries' send to the kernel's receipt of it.
struct QueryTally {
    std::array<ServerTally, maxNameServers> servers;
    LatencyHistogram wireMicros;

    // False where a count would not fit 64 bits (some may be added then).
    bool merge(const QueryTally& other);
};

}  // namespace resolver

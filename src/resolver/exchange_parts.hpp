#pragma once
// What the exchanges share: a query's standing in one exchange, what an
// exchange counts, the query datagrams, and the steps the one with a
// server (exchange.cpp) and the one with all servers at once
// (exchange_all.cpp) both take.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "resolver/backend.hpp"
#include "resolver/exchange.hpp"

namespace resolver::exchange_parts {

// How one exchange is made.
struct ExchangeOptions {
    std::chrono::seconds timeout{5};
    bool edns0 = false;
    bool tcpOnly = false;
};

// One query's part in one exchange: its ID there, and how it stands.
// The record it reports to is the resolver's and outlives the exchange.
struct InFlight {
    QueryRecord* record = nullptr;
    uint16_t id = 0;
    bool answered = false;
    bool needsTcp = false;
};

// What one exchange counts: the queries it sent and, for a run record,
// the server's tally and the thread's wire times.
struct Counting {
    ServerTally* server = nullptr;
    LatencyHistogram* wire = nullptr;
    int sent = 0;

    void sentOver(bool tcp, size_t queries) {
        sent += static_cast<int>(queries);
        if (server) (tcp ? server->tcpQueries : server->udpQueries) += static_cast<int64_t>(queries);
    }
    // A reply read on `socket`, taken by a query or not; one taken gives
    // its time on the wire where the socket has one.
    void reply(bool taken, std::span<const uint8_t> message, const BackendSocket& socket) {
        if (taken && wire)
            if (std::optional<int64_t> nanos = socket.wireTime()) wire->record(*nanos / 1000);
        if (!server) return;
        if (!taken)
            ++server->ignored;
        else if (message.size() >= headerSize)
            ++server->repliesByRcode[message[3] & rcodeMask];
    }
    void timedOut(std::span<const InFlight> queries) {
        if (!server) return;
        for (const InFlight& query : queries) server->timeouts += query.answered ? 0 : 1;
    }
};

// Gives each query of the exchange a fresh random ID, distinct from the
// others so that replies can be told apart.
void assignIds(NetContext& net, std::span<InFlight> queries);

// The queries of one UDP exchange, each with a fresh ID, as datagrams. Their
// bytes, as many as they are, are a block of the thread's frame memory: an
// exchange holds room for the longest name's only while it sends.
class QueryDatagrams {
public:
    // May throw std::bad_alloc.
    QueryDatagrams(NetContext& net, const WireName& name, std::span<InFlight> queries, bool edns0)
        : count_(std::min(queries.size(), datagrams_.size())) {
        assignIds(net, queries);
        for (size_t i = 0; i < count_; ++i) {
            // Every query of one name is as long as the first.
            const size_t length = buildQuery(net.queryBuffer(), queries[i].id, name, queries[i].record->type, edns0);
            if (!bytes_) {
                bytes_ = static_cast<uint8_t*>(allocateFrame(count_ * length));
                size_ = count_ * length;
            }
            uint8_t* at = bytes_ + i * length;
            std::copy_n(net.queryBuffer().begin(), length, at);
            datagrams_[i] = std::span<const uint8_t>(at, length);
        }
    }
    ~QueryDatagrams() {
        if (bytes_) freeFrame(bytes_, size_);
    }
    QueryDatagrams(const QueryDatagrams&) = delete;
    QueryDatagrams& operator=(const QueryDatagrams&) = delete;

    std::span<const std::span<const uint8_t>> all() const { return std::span(datagrams_.data(), count_); }

private:
    std::array<std::span<const uint8_t>, NameQueries::capacity> datagrams_;
    size_t count_;
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
};

// What `net`'s tally counts under `serverIndex`; nothing counted without one.
Counting countingFor(NetContext& net, size_t serverIndex);
// Records the result of one reply for `query`; false if the reply is not
// for it.
bool applyVerdict(InFlight& query, Verdict verdict, const NameServer& server);
// Gives the queries still unanswered `fault`, from `server`.
void failAll(std::span<InFlight> queries, const NameServer& server, Fault fault);
Fault systemFault(int error);
// A deadline's expiry: cancels what the BackendSocket `socket` waits for.
void cancelSocket(void* socket);
int familyOf(const NameServer& server);
// The queries over TCP to `server`, one connection, one deadline.
Task<void> tcpExchange(NetContext& net, const NameServer& server, const WireName& name, std::span<InFlight> queries,
                       const ExchangeOptions& options, Counting& counting);

}  // namespace resolver::exchange_parts

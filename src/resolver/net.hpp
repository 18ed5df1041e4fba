#pragma once
// What one loop thread lends to every request it runs: its backend, its
// deadlines, a buffer of random bytes for query IDs, the rotation counter.
// Nothing in it carries an answer from one request to another.
#include <array>
#include <cstddef>
#include <cstdint>

#include "resolver/backend.hpp"
#include "resolver/deadline.hpp"
#include "resolver/message.hpp"
#include "resolver/query.hpp"

namespace resolver {

class NetContext {
public:
    explicit NetContext(Backend& backend) : backend_(backend) {}
    NetContext(const NetContext&) = delete;
    NetContext& operator=(const NetContext&) = delete;

    Backend& backend() { return backend_; }
    DeadlineList& deadlines() { return deadlines_; }

    // A query ID from the kernel's cryptographic random source, fetched in
    // blocks so that a query costs no extra system call.
    uint16_t randomId();

    // Where this thread's queries are counted, for a run record; none
    // when no record is kept.
    QueryTally* tally() { return tally_; }
    void setTally(QueryTally* tally) { tally_ = tally; }

    // For `options rotate`: the server a query starts at advances each time.
    size_t nextRotation() { return rotation_++; }

    // Scratch for building a query: built and sent before anything else
    // runs on this thread.
    std::array<uint8_t, maxQuerySize>& queryBuffer() { return query_; }

private:
    Backend& backend_;
    DeadlineList deadlines_;
    std::array<uint16_t, 2048> ids_{};
    size_t idsLeft_ = 0;
    size_t rotation_ = 0;
    QueryTally* tally_ = nullptr;
    std::array<uint8_t, maxQuerySize> query_;
};

}  // namespace resolver

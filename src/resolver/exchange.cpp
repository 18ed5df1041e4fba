#include "resolver/exchange.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "resolver/ascii.hpp"

namespace resolver {
namespace {

// An awaited operation gives its error code as a value, never as an
// exception.
constexpr auto asResult = asio::experimental::as_tuple(asio::use_awaitable);

template <typename Socket>
void cancelSocket(void* socket) {
    std::error_code ignored;
    static_cast<Socket*>(socket)->cancel(ignored);
}

// One query's part in one exchange: its ID there, and how it stands.
// The record it reports to is the resolver's and outlives the exchange.
struct InFlight {
    QueryRecord* record = nullptr;
    uint16_t id = 0;
    bool answered = false;
    bool needsTcp = false;
};

// Records the result of one reply for `query`; false if the reply is not
// for it.
bool applyVerdict(InFlight& query, Verdict verdict, const NameServer& server) {
    QueryRecord& record = *query.record;
    switch (verdict) {
        case Verdict::notOurs: return false;
        case Verdict::addresses: record.outcome = QueryRecord::Outcome::addresses; break;
        case Verdict::noSuchHost: record.outcome = QueryRecord::Outcome::noSuchHost; break;
        case Verdict::misbehaving: record.lastFault = {Fault::Kind::misbehaving, 0}; break;
        case Verdict::truncated: query.needsTcp = true; break;
    }
    record.server = &server;
    query.answered = true;
    return true;
}

void failAll(std::span<InFlight> queries, const NameServer& server, Fault fault) {
    for (InFlight& query : queries) {
        if (query.answered) continue;
        query.record->lastFault = fault;
        query.record->server = &server;
    }
}

// Gives each query of the exchange a fresh random ID, distinct from the
// others so that replies can be told apart.
void assignIds(NetContext& net, std::span<InFlight> queries) {
    for (size_t i = 0; i < queries.size(); ++i) {
        uint16_t id = net.randomId();
        while (i > 0 && id == queries[0].id) id = net.randomId();
        queries[i].id = id;
    }
}

// Judges `reply` for each unanswered query until one takes it; true if one
// did. Over TCP a truncated reply cannot be asked again in a larger way.
bool takeReply(std::span<InFlight> queries, std::span<const uint8_t> reply, const WireName& name,
               const NameServer& server, bool overTcp) {
    for (InFlight& query : queries) {
        if (query.answered) continue;
        Verdict verdict = judgeReply(reply, query.id, name, query.record->type);
        if (overTcp && verdict == Verdict::truncated) verdict = Verdict::misbehaving;
        if (applyVerdict(query, verdict, server)) return true;
    }
    return false;
}

Fault systemFault(int error) { return {error == 0 ? Fault::Kind::closed : Fault::Kind::system, error}; }

// Sends the queries of one UDP exchange, each with a fresh ID. Both leave
// in one system call, so the server is woken once. Not a coroutine, so its
// buffers live on the stack, not in the frame of every request in flight.
// Returns 0 or the errno of the failed send.
int sendQueries(NetContext& net, int fd, const WireName& name, std::span<InFlight> queries, bool edns0) {
    assignIds(net, queries);
    std::array<std::array<uint8_t, maxQuerySize>, 2> messages;
    std::array<iovec, 2> parts;
    std::array<mmsghdr, 2> batch{};
    const size_t count = std::min(queries.size(), batch.size());
    for (size_t i = 0; i < count; ++i) {
        size_t length = buildQuery(messages[i], queries[i].id, name, queries[i].record->type, edns0);
        parts[i] = {messages[i].data(), length};
        batch[i].msg_hdr.msg_iov = &parts[i];
        batch[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < count;) {
        int n = ::sendmmsg(fd, batch.data() + sent, static_cast<unsigned>(count - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

asio::awaitable<void> udpExchange(NetContext& net, const NameServer& server, const WireName& name,
                                  std::span<InFlight> queries, const ExchangeOptions& options) {
    asio::ip::udp::socket socket(net.io());
    std::error_code error;
    socket.open(server.address.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    if (error) {
        failAll(queries, server, {Fault::Kind::socketOpen, error.value()});
        co_return;
    }
    // Connected, so the kernel picks a fresh random source port and drops
    // datagrams from any other address or port.
    int fd = socket.native_handle();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.address), server.addressLength) != 0) {
        failAll(queries, server, systemFault(errno));
        co_return;
    }
    if (int sendError = sendQueries(net, fd, name, queries, options.edns0); sendError != 0) {
        failAll(queries, server, systemFault(sendError));
        co_return;
    }

    DeadlineList::Entry deadline(net.deadlines(), options.timeout, cancelSocket<asio::ip::udp::socket>, &socket);
    size_t open = queries.size();
    while (open > 0) {
        auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read, asResult);
        if (deadline.expired()) {
            failAll(queries, server, {Fault::Kind::timeout, 0});
            co_return;
        }
        if (waitError) {
            failAll(queries, server, systemFault(waitError.value()));
            co_return;
        }
        while (open > 0) {
            // The buffer holds the largest datagram there is: a server that
            // answers beyond the size the query offered is still answering,
            // and the reply is judged like any other.
            auto& buffer = net.receiveBuffer();
            ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                failAll(queries, server, systemFault(errno));
                co_return;
            }
            std::span<const uint8_t> reply(buffer.data(), static_cast<size_t>(size));
            if (takeReply(queries, reply, name, server, false)) --open;
        }
    }
}

// Over TCP the queries of one name share a connection: both are written at
// once and their replies, in whatever order they come, are matched by ID
// and question, all under one deadline.
asio::awaitable<void> tcpExchange(NetContext& net, const NameServer& server, const WireName& name,
                                  std::span<InFlight> queries, const ExchangeOptions& options) {
    for (InFlight& query : queries) {
        query.answered = false;
        query.needsTcp = false;
    }
    asio::ip::tcp::socket socket(net.io());
    std::error_code error;
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &server.address, server.addressLength);
    socket.open(endpoint.protocol(), error);
    if (error) {
        failAll(queries, server, {Fault::Kind::socketOpen, error.value()});
        co_return;
    }
    // Length prefix and message of each query, back to back.
    std::vector<uint8_t> request;
    assignIds(net, queries);
    for (const InFlight& query : queries) {
        auto& message = net.queryBuffer();
        size_t length = buildQuery(message, query.id, name, query.record->type, options.edns0);
        request.push_back(static_cast<uint8_t>(length >> 8));
        request.push_back(static_cast<uint8_t>(length));
        request.insert(request.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
    }

    DeadlineList::Entry deadline(net.deadlines(), options.timeout, cancelSocket<asio::ip::tcp::socket>, &socket);
    auto fail = [&](Fault fault) {
        failAll(queries, server, deadline.expired() ? Fault{Fault::Kind::timeout, 0} : fault);
    };
    // The fault of a failed read: the peer closed, or the system's error.
    auto readFault = [](const std::error_code& e) {
        return e == asio::error::eof ? Fault{Fault::Kind::closed, 0} : systemFault(e.value());
    };
    if (auto [e] = co_await socket.async_connect(endpoint, asResult); e) co_return fail(systemFault(e.value()));
    if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(request), asResult); e)
        co_return fail(systemFault(e.value()));

    std::vector<uint8_t> reply;
    size_t open = queries.size();
    while (open > 0) {
        uint8_t prefix[2];
        if (auto [e, n] = co_await asio::async_read(socket, asio::buffer(prefix), asResult); e)
            co_return fail(readFault(e));
        size_t length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
        if (length < headerSize) co_return fail({Fault::Kind::misbehaving, 0});
        reply.resize(length);
        if (auto [e, n] = co_await asio::async_read(socket, asio::buffer(reply), asResult); e)
            co_return fail(readFault(e));
        if (takeReply(queries, reply, name, server, true)) --open;
    }
}

}  // namespace

uint16_t NetContext::randomId() {
    if (idsLeft_ == 0) {
        size_t filled = 0;
        auto* bytes = reinterpret_cast<uint8_t*>(ids_.data());
        while (filled < sizeof ids_) {
            ssize_t n = getrandom(bytes + filled, sizeof ids_ - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            filled += static_cast<size_t>(n);
        }
        idsLeft_ = filled / sizeof(uint16_t);
        if (idsLeft_ == 0) {
            // Without the random source there is nothing to make IDs from
            // that an off-path forger could not guess; this is not expected
            // on any kernel that runs this program.
            std::abort();
        }
    }
    return ids_[--idsLeft_];
}

std::string Fault::describe() const {
    auto text = [](int error) {
        std::string s = std::strerror(error);
        if (!s.empty()) s[0] = lowerAscii(s[0]);
        return s;
    };
    switch (kind) {
        case Kind::none: return "no error";
        case Kind::timeout: return "i/o timeout";
        case Kind::misbehaving: return "server misbehaving";
        case Kind::closed: return "unexpected EOF";
        case Kind::socketOpen: return "socket: " + text(error);
        case Kind::system: return text(error);
    }
    return "unknown error";
}

asio::awaitable<void> exchange(NetContext& net, const NameServer& server, const WireName& name, NameQueries queries,
                               const ExchangeOptions& options) {
    std::array<InFlight, NameQueries::capacity> flights;
    size_t count = 0;
    for (QueryRecord* record : queries) flights[count++] = {record, 0, false, options.tcpOnly};
    if (!options.tcpOnly) co_await udpExchange(net, server, name, std::span(flights.data(), count), options);
    std::array<InFlight, NameQueries::capacity> overTcp;
    size_t tcpCount = 0;
    for (size_t i = 0; i < count; ++i)
        if (flights[i].needsTcp) overTcp[tcpCount++] = flights[i];
    if (tcpCount > 0) co_await tcpExchange(net, server, name, std::span(overTcp.data(), tcpCount), options);
}

}  // namespace resolver

#include "resolver/exchange.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "resolver/ascii.hpp"
#include "resolver/poller.hpp"
#include "resolver/ring.hpp"

namespace resolver {
namespace {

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

// The sockets of exchanges on the thread's epoll poller: plain
// non-blocking system calls, and the poller only to wait until one can go
// on. Every operation gives the system call's result, 0 or more, or -errno.
class PollerSocket {
public:
    // Opening, connecting a datagram socket and sending on it never wait:
    // they are plain calls, and cost no coroutine frame.
    static constexpr bool setsUpAtOnce = true;

    explicit PollerSocket(NetContext& net) : net_(net), poller_(*net.poller()) {}
    ~PollerSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    int openNow(int family, int type) {
        fd_ = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return -errno;
        // A stream waits to connect and to write; a datagram socket never
        // does, and a readiness to write would only wake the loop.
        const uint32_t events = type == SOCK_STREAM ? EPOLLIN | EPOLLOUT : EPOLLIN;
        if (int added = poller_.add(fd_, watch_, events); added < 0) return added;
        return fd_;
    }
    asio::awaitable<int> open(int family, int type) { co_return openNow(family, type); }

    // 0, -errno, or -EINPROGRESS for a stream still connecting.
    int connectNow(const sockaddr* address, socklen_t length) {
        return ::connect(fd_, address, length) == 0 ? 0 : -errno;
    }

    asio::awaitable<int> connect(const sockaddr* address, socklen_t length) {
        if (int connected = connectNow(address, length); connected != -EINPROGRESS) co_return connected;
        if (int waited = co_await waitFor(EPOLLOUT); waited < 0) co_return waited;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) co_return -errno;
        co_return -error;
    }

    // Both datagrams leave in one system call, so the server is woken once.
    int sendEachNow(std::span<const std::span<const uint8_t>> datagrams) {
        std::array<iovec, NameQueries::capacity> parts;
        std::array<mmsghdr, NameQueries::capacity> batch{};
        const size_t count = std::min(datagrams.size(), batch.size());
        for (size_t i = 0; i < count; ++i) {
            parts[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
            batch[i].msg_hdr.msg_iov = &parts[i];
            batch[i].msg_hdr.msg_iovlen = 1;
        }
        for (size_t sent = 0; sent < count;) {
            int n = ::sendmmsg(fd_, batch.data() + sent, static_cast<unsigned>(count - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? -errno : -EIO;
            sent += static_cast<size_t>(n);
        }
        return 0;
    }

    asio::awaitable<int> send(std::span<const uint8_t> bytes) {
        for (;;) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) co_return static_cast<int>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return -errno;
            if (int waited = co_await waitFor(EPOLLOUT); waited < 0) co_return waited;
        }
    }

    // A datagram into the thread's receive buffer, which holds the largest
    // there is.
    asio::awaitable<int> receiveDatagram() {
        auto& buffer = net_.receiveBuffer();
        return receive(std::span(buffer.data(), buffer.size()));
    }
    std::span<const uint8_t> datagram(int size) const { return {net_.receiveBuffer().data(), size_t(size)}; }
    void release() {}

    // The first read waits before it tries: no reply is there the moment
    // the queries have gone. After a read, the next tries first.
    asio::awaitable<int> receive(std::span<uint8_t> into) {
        for (;;) {
            if (!mayBeReadable_) {
                if (!poller_.take(watch_, EPOLLIN)) {
                    if (int waited = co_await poller_.wait(watch_, EPOLLIN); waited < 0) co_return waited;
                }
                mayBeReadable_ = true;
            }
            ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
            if (n >= 0) co_return static_cast<int>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return -errno;
            mayBeReadable_ = false;
        }
    }

    void cancel() { poller_.cancel(watch_); }

private:
    asio::awaitable<int> waitFor(uint32_t events) {
        if (poller_.take(watch_, events)) co_return 0;
        co_return co_await poller_.wait(watch_, events);
    }

    NetContext& net_;
    Poller& poller_;
    Poller::Watch watch_;
    int fd_ = -1;
    bool mayBeReadable_ = false;
};

// The sockets of exchanges on the thread's io_uring ring: every system
// call, opening and closing included, is a submission.
class RingSocket {
public:
    static constexpr bool setsUpAtOnce = false;

    explicit RingSocket(NetContext& net) : ring_(*net.ring()) {}
    ~RingSocket() {
        ring_.release(op_);
        if (fd_ >= 0) ring_.close(fd_);
    }

    asio::awaitable<int> open(int family, int type) {
        fd_ = co_await ring_.socket(op_, family, type);
        co_return fd_;
    }
    asio::awaitable<int> connect(const sockaddr* address, socklen_t length) {
        return ring_.connect(op_, fd_, address, length);
    }
    asio::awaitable<int> sendEach(std::span<const std::span<const uint8_t>> datagrams) {
        return ring_.sendEach(op_, fd_, datagrams);
    }
    asio::awaitable<int> send(std::span<const uint8_t> bytes) { return ring_.send(op_, fd_, bytes); }
    asio::awaitable<int> receiveDatagram() { return ring_.receiveDatagram(op_, fd_); }
    std::span<const uint8_t> datagram(int size) const { return ring_.buffer(op_, size); }
    void release() { ring_.release(op_); }
    asio::awaitable<int> receive(std::span<uint8_t> into) { return ring_.receive(op_, fd_, into); }
    void cancel() { ring_.cancel(op_); }

private:
    Ring& ring_;
    Ring::Op op_;
    int fd_ = -1;
};

template <typename Socket>
void cancelSocket(void* socket) {
    static_cast<Socket*>(socket)->cancel();
}

int familyOf(const NameServer& server) { return server.address.ss_family == AF_INET ? AF_INET : AF_INET6; }

// The queries of one UDP exchange, each with a fresh ID, as datagrams.
struct QueryDatagrams {
    std::array<std::array<uint8_t, maxQuerySize>, NameQueries::capacity> messages;
    std::array<std::span<const uint8_t>, NameQueries::capacity> datagrams;
    size_t count = 0;

    QueryDatagrams(NetContext& net, const WireName& name, std::span<InFlight> queries, bool edns0) {
        assignIds(net, queries);
        count = std::min(queries.size(), datagrams.size());
        for (size_t i = 0; i < count; ++i) {
            size_t length = buildQuery(messages[i], queries[i].id, name, queries[i].record->type, edns0);
            datagrams[i] = std::span<const uint8_t>(messages[i].data(), length);
        }
    }
    std::span<const std::span<const uint8_t>> all() const { return std::span(datagrams.data(), count); }
};

// Sends the queries of one UDP exchange on a fresh connected socket: the
// kernel picks a new random source port and drops datagrams from any other
// address or port. Returns 0 or -errno, and socketOpen tells a failure to
// open the socket from the rest.
int openAndSendNow(PollerSocket& socket, NetContext& net, const NameServer& server, const WireName& name,
                   std::span<InFlight> queries, bool edns0, bool& socketOpen) {
    int opened = socket.openNow(familyOf(server), SOCK_DGRAM);
    socketOpen = opened < 0;
    if (opened < 0) return opened;
    int connected = socket.connectNow(reinterpret_cast<const sockaddr*>(&server.address), server.addressLength);
    if (connected < 0) return connected;
    QueryDatagrams datagrams(net, name, queries, edns0);
    return socket.sendEachNow(datagrams.all());
}

asio::awaitable<int> openAndSend(RingSocket& socket, NetContext& net, const NameServer& server, const WireName& name,
                                 std::span<InFlight> queries, bool edns0, bool& socketOpen) {
    int opened = co_await socket.open(familyOf(server), SOCK_DGRAM);
    socketOpen = opened < 0;
    if (opened < 0) co_return opened;
    int connected = co_await socket.connect(reinterpret_cast<const sockaddr*>(&server.address), server.addressLength);
    if (connected < 0) co_return connected;
    // Lives in this frame until both sends have completed.
    QueryDatagrams datagrams(net, name, queries, edns0);
    co_return co_await socket.sendEach(datagrams.all());
}

template <typename Socket>
asio::awaitable<void> udpExchange(NetContext& net, const NameServer& server, const WireName& name,
                                  std::span<InFlight> queries, const ExchangeOptions& options) {
    Socket socket(net);
    bool socketOpen = false;
    int sent = 0;
    if constexpr (Socket::setsUpAtOnce)
        sent = openAndSendNow(socket, net, server, name, queries, options.edns0, socketOpen);
    else
        sent = co_await openAndSend(socket, net, server, name, queries, options.edns0, socketOpen);
    if (sent < 0) {
        failAll(queries, server, {socketOpen ? Fault::Kind::socketOpen : Fault::Kind::system, -sent});
        co_return;
    }
    DeadlineList::Entry deadline(net.deadlines(), options.timeout, cancelSocket<Socket>, &socket);
    size_t open = queries.size();
    while (open > 0) {
        int size = co_await socket.receiveDatagram();
        if (deadline.expired()) {
            failAll(queries, server, {Fault::Kind::timeout, 0});
            co_return;
        }
        if (size < 0) {
            failAll(queries, server, systemFault(-size));
            co_return;
        }
        // Any datagram fits: a server that answers beyond the size the
        // query offered is still answering, and the reply is judged like
        // any other.
        if (takeReply(queries, socket.datagram(size), name, server, false)) --open;
        socket.release();
    }
}

// Over TCP the queries of one name share a connection: both are written at
// once and their replies, in whatever order they come, are matched by ID
// and question, all under one deadline.
template <typename Socket>
asio::awaitable<void> tcpExchange(NetContext& net, const NameServer& server, const WireName& name,
                                  std::span<InFlight> queries, const ExchangeOptions& options) {
    for (InFlight& query : queries) {
        query.answered = false;
        query.needsTcp = false;
    }
    Socket socket(net);
    if (int opened = co_await socket.open(familyOf(server), SOCK_STREAM); opened < 0) {
        failAll(queries, server, {Fault::Kind::socketOpen, -opened});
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

    DeadlineList::Entry deadline(net.deadlines(), options.timeout, cancelSocket<Socket>, &socket);
    // Every step ends the exchange once the deadline has passed, even one
    // that succeeded just as it did: the next would not be cancelled.
    auto fail = [&](Fault fault) {
        failAll(queries, server, deadline.expired() ? Fault{Fault::Kind::timeout, 0} : fault);
    };
    int connected = co_await socket.connect(reinterpret_cast<const sockaddr*>(&server.address), server.addressLength);
    if (connected < 0 || deadline.expired()) co_return fail(systemFault(-connected));
    for (std::span<const uint8_t> rest(request); !rest.empty();) {
        int sent = co_await socket.send(rest);
        if (sent <= 0 || deadline.expired()) co_return fail(systemFault(sent < 0 ? -sent : EIO));
        rest = rest.subspan(static_cast<size_t>(sent));
    }
    // Reads exactly `into`'s size; 0, or the fault that stopped it.
    auto readExactly = [&](std::span<uint8_t> into) -> asio::awaitable<Fault> {
        while (!into.empty()) {
            int got = co_await socket.receive(into);
            if (got < 0) co_return systemFault(-got);
            if (got == 0) co_return Fault{Fault::Kind::closed, 0};
            if (deadline.expired()) co_return Fault{Fault::Kind::timeout, 0};
            into = into.subspan(static_cast<size_t>(got));
        }
        co_return Fault{};
    };

    std::vector<uint8_t> reply;
    size_t open = queries.size();
    while (open > 0) {
        std::array<uint8_t, 2> prefix;
        if (Fault f = co_await readExactly(prefix); f.kind != Fault::Kind::none) co_return fail(f);
        size_t length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
        if (length < headerSize) co_return fail({Fault::Kind::misbehaving, 0});
        reply.resize(length);
        if (Fault f = co_await readExactly(reply); f.kind != Fault::Kind::none) co_return fail(f);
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
    const bool onRing = net.ring() != nullptr;
    if (!options.tcpOnly) {
        auto flying = std::span(flights.data(), count);
        if (onRing)
            co_await udpExchange<RingSocket>(net, server, name, flying, options);
        else
            co_await udpExchange<PollerSocket>(net, server, name, flying, options);
    }
    std::array<InFlight, NameQueries::capacity> overTcp;
    size_t tcpCount = 0;
    for (size_t i = 0; i < count; ++i)
        if (flights[i].needsTcp) overTcp[tcpCount++] = flights[i];
    if (tcpCount == 0) co_return;
    auto overTcpSpan = std::span(overTcp.data(), tcpCount);
    if (onRing)
        co_await tcpExchange<RingSocket>(net, server, name, overTcpSpan, options);
    else
        co_await tcpExchange<PollerSocket>(net, server, name, overTcpSpan, options);
}

void NetContext::run(const std::function<bool()>& turn) {
    runUntil([this] { return io_.stopped(); }, turn);
}

void NetContext::runUntil(const std::function<bool()>& done, const std::function<bool()>& turn) {
    if (ring_)
        ring_->run(io_, deadlines_, done, turn);
    else
        poller_->run(io_, deadlines_, done, turn);
}

}  // namespace resolver

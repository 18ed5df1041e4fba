#include "resolver/exchange.hpp"
#include "resolver/exchange_parts.hpp"

#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "resolver/ascii.hpp"
#include "resolver/backend.hpp"
#include "resolver/task.hpp"

namespace resolver {
namespace exchange_parts {

bool applyVerdict(InFlight& query, Verdict verdict, const NameServer& server) {
    QueryRecord& record = *query.record;
    switch (verdict) {
        case Verdict::notOurs: return false;
        case Verdict::addresses: record.outcome = QueryRecord::Outcome::addresses; break;
        case Verdict::noSuchHost:
        case Verdict::noData:
            record.outcome = QueryRecord::Outcome::noSuchHost;
            record.nameError = verdict == Verdict::noSuchHost;
            break;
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

void assignIds(NetContext& net, std::span<InFlight> queries) {
    for (size_t i = 0; i < queries.size(); ++i) {
        const auto taken = [&](uint16_t id) {
            return std::any_of(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(i),
                               [id](const InFlight& q) { return q.id == id; });
        };
        uint16_t id = net.randomId();
        while (taken(id)) id = net.randomId();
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

Counting countingFor(NetContext& net, size_t serverIndex) {
    Counting counting;
    if (QueryTally* tally = net.tally(); tally && serverIndex < tally->servers.size()) {
        counting.server = &tally->servers[serverIndex];
        counting.wire = &tally->wireMicros;
    }
    return counting;
}

Fault systemFault(int error) { return {error == 0 ? Fault::Kind::closed : Fault::Kind::system, error}; }

void cancelSocket(void* socket) { static_cast<BackendSocket*>(socket)->cancel(); }

int familyOf(const NameServer& server) { return server.address.ss_family == AF_INET ? AF_INET : AF_INET6; }

// Reads exactly `into`'s size; no fault, or the one that stopped it.
Task<Fault> readExactly(BackendSocket& socket, const DeadlineList::Entry& deadline, std::span<uint8_t> into) {
    while (!into.empty()) {
        int got = co_await socket.receive(into);
        if (got < 0) co_return systemFault(-got);
        if (got == 0) co_return Fault{Fault::Kind::closed, 0};
        if (deadline.expired()) co_return Fault{Fault::Kind::timeout, 0};
        into = into.subspan(static_cast<size_t>(got));
    }
    co_return Fault{};
}

// Over TCP the queries of one name share a connection: both are written at
// once and their replies, in whatever order they come, are matched by ID
// and question, all under one deadline.
Task<void> tcpExchange(NetContext& net, const NameServer& server, const WireName& name, std::span<InFlight> queries,
                       const ExchangeOptions& options, Counting& counting) {
    for (InFlight& query : queries) {
        query.answered = false;
        query.needsTcp = false;
    }
    BackendSocket socket(net.backend());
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

    // After the socket, so that it goes first (deadline.hpp).
    DeadlineList::Entry deadline(net.deadlines(), options.timeout, cancelSocket, &socket);
    // Every step ends the exchange once the deadline has passed, even one
    // that succeeded just as it did: the next would not be cancelled.
    auto fail = [&](Fault fault) {
        if (deadline.expired()) {
            counting.timedOut(queries);
            fault = Fault{Fault::Kind::timeout, 0};
        }
        failAll(queries, server, fault);
    };
    int connected = co_await socket.connect(reinterpret_cast<const sockaddr*>(&server.address), server.addressLength);
    if (connected < 0 || deadline.expired()) co_return fail(systemFault(-connected));
    for (std::span<const uint8_t> rest(request); !rest.empty();) {
        int sent = co_await socket.send(rest);
        if (sent <= 0 || deadline.expired()) co_return fail(systemFault(sent < 0 ? -sent : EIO));
        rest = rest.subspan(static_cast<size_t>(sent));
    }
    counting.sentOver(true, queries.size());

    std::vector<uint8_t> reply;
    size_t open = queries.size();
    while (open > 0) {
        std::array<uint8_t, 2> prefix;
        if (Fault f = co_await readExactly(socket, deadline, prefix); f.kind != Fault::Kind::none) co_return fail(f);
        size_t length = static_cast<size_t>(prefix[0] << 8 | prefix[1]);
        if (length < headerSize) co_return fail({Fault::Kind::misbehaving, 0});
        reply.resize(length);
        if (Fault f = co_await readExactly(socket, deadline, reply); f.kind != Fault::Kind::none) co_return fail(f);
        const bool taken = takeReply(queries, reply, name, server, true);
        counting.reply(taken, reply, socket);
        if (taken) --open;
    }
}

}  // namespace exchange_parts

using namespace exchange_parts;

namespace {

// One exchange's queries: those of the lookup still pending as it begins.
struct Exchange {
    std::array<InFlight, NameQueries::capacity> flights;
    size_t count = 0;

    Exchange(NameQueries pending, bool tcpOnly) {
        for (QueryRecord* record : pending) flights[count++] = {record, 0, false, tcpOnly};
    }
    std::span<InFlight> all() { return std::span(flights.data(), count); }
    // Those to ask over TCP (their UDP reply came truncated, or every one
    // with tcpOnly), moved to the front; how many.
    size_t takeTruncated() {
        size_t truncated = 0;
        for (size_t i = 0; i < count; ++i)
            if (flights[i].needsTcp) flights[truncated++] = flights[i];
        return truncated;
    }
};

// Judges and counts the datagram of `size` bytes just read, then gives
// its buffer back; true if a query took it. Any datagram fits: a server
// that answers beyond the size the query offered is still answering, and
// the reply is judged like any other.
bool takeDatagram(BackendSocket& socket, int size, std::span<InFlight> queries, const WireName& name,
                  const NameServer& server, Counting& counting) {
    const std::span<const uint8_t> reply = socket.datagram(size);
    const bool taken = takeReply(queries, reply, name, server, false);
    counting.reply(taken, reply, socket);
    socket.release();
    return taken;
}

}  // namespace

// Every exchange of the lookup's queries, one server after another, in
// this one frame: the UDP exchange is written out here rather than called,
// so that a lookup waiting on a reply holds one frame for all of it. Only
// the rare TCP exchange has a frame of its own.
//
// The queries of one UDP exchange go out on a fresh connected socket: the
// kernel picks a new random source port and drops datagrams from any other
// address or port. Replies are awaited under one deadline until each query
// has taken one.
Task<int> askInTurn(NetContext& net, const ResolvConf& conf, const WireName& name, NameQueries queries, bool edns0) {
    const size_t serverCount = conf.servers.size();
    if (serverCount == 0) co_return 0;
    const size_t start = conf.rotate ? net.nextRotation() % serverCount : 0;
    const ExchangeOptions options{std::chrono::seconds(conf.timeoutSeconds), edns0, conf.useVc};
    int sent = 0;
    for (int round = 0; round < conf.attempts; ++round) {
        for (size_t k = 0; k < serverCount; ++k) {
            Exchange exchange(queries.pending(), options.tcpOnly);
            if (exchange.count == 0) co_return sent;
            const size_t index = (start + k) % serverCount;
            const NameServer& server = conf.servers[index];
            Counting counting = countingFor(net, index);
            if (!options.tcpOnly) {
                BackendSocket socket(net.backend());
                int status = co_await socket.open(familyOf(server), SOCK_DGRAM);
                if (status < 0) {
                    failAll(exchange.all(), server, {Fault::Kind::socketOpen, -status});
                } else {
                    status = co_await socket.connect(reinterpret_cast<const sockaddr*>(&server.address),
                                                     server.addressLength);
                    if (status == 0) {
                        // Lives until the sends have completed.
                        QueryDatagrams datagrams(net, name, exchange.all(), options.edns0);
                        status = co_await socket.sendDatagrams(datagrams.all());
                        // Those that went count, also when a later one failed: a
                        // server that refuses still got them.
                        counting.sentOver(false, static_cast<size_t>(socket.datagramsSent()));
                    }
                    if (status < 0) failAll(exchange.all(), server, {Fault::Kind::system, -status});
                }
                if (status >= 0) {
                    // After the socket, so that it goes first (deadline.hpp).
                    DeadlineList::Entry deadline(net.deadlines(), options.timeout, cancelSocket, &socket);
                    for (size_t open = exchange.count; open > 0;) {
                        const int size = co_await socket.receiveDatagram();
                        if (deadline.expired()) {
                            counting.timedOut(exchange.all());
                            failAll(exchange.all(), server, {Fault::Kind::timeout, 0});
                            break;
                        }
                        if (size < 0) {
                            failAll(exchange.all(), server, systemFault(-size));
                            break;
                        }
                        if (takeDatagram(socket, size, exchange.all(), name, server, counting)) --open;
                    }
                }
            }
            const size_t truncated = exchange.takeTruncated();
            if (truncated > 0 && !options.tcpOnly && counting.server)
                counting.server->truncatedToTcp += static_cast<int64_t>(truncated);
            if (truncated > 0)
                co_await tcpExchange(net, server, name, std::span(exchange.flights.data(), truncated), options,
                                     counting);
            sent += counting.sent;
        }
    }
    co_return sent;
}

}  // namespace resolver

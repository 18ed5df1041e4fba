#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "resolver/exchange.hpp"
#include "resolver/exchange_parts.hpp"

namespace resolver {
namespace {

using namespace exchange_parts;

// The queries of one candidate as every server is asked them, shared by
// one task a server. Each query goes out with the same ID and bytes to
// all; the first usable reply answers it for all.
struct AllAtOnce {
    NetContext& net;
    const ResolvConf& conf;
    const WireName& name;
    std::span<InFlight> queries;
    std::span<const std::span<const uint8_t>> datagrams;  // one a query, in the same order
    bool edns0;
    bool truncatedOverTcp;
    Clock::time_point start;
    Clock::duration interval;  // between two rounds of sends
    size_t open;               // queries without a usable reply
    // The SERVFAILs of this round by query and server: which are asked
    // again (servfailAskedAgain).
    std::array<std::array<uint8_t, maxNameServers>, NameQueries::capacity> servfails{};
    int servfailRound = -1;
    int sent = 0;
    std::array<BackendSocket*, maxNameServers> sockets{};

    Clock::time_point roundEnds(int round) const {
        return round + 1 >= conf.attempts ? start + std::chrono::seconds(conf.timeoutSeconds)
                                          : start + interval * (round + 1);
    }
    // Whether the SERVFAIL server `server` just sent for query `query` is
    // asked again. A round asks again twice as many as it has queries, given
    // in the order they would be read were every reply to come back in the
    // order sent (each query to every server in turn, then the replies to
    // what was asked again): the same on every run, however the servers'
    // replies interleave.
    bool servfailAskedAgain(size_t query, size_t server) {
        const size_t servers = conf.servers.size();
        const size_t pairs = queries.size() * servers;
        const size_t generation = servfails[query][server]++;
        return generation * pairs + query * servers + server < 2 * queries.size();
    }
    // The last query has its reply: every other server's wait ends.
    void answeredOne(size_t by) {
        if (--open > 0) return;
        for (size_t i = 0; i < sockets.size(); ++i)
            if (i != by && sockets[i]) sockets[i]->cancel();
    }
};

// Sends each query still unanswered (with `every`, each query) to one
// server; 0, or the failure.
Task<int> sendUnanswered(AllAtOnce& all, BackendSocket& socket, Counting& counting, bool every) {
    std::array<std::span<const uint8_t>, NameQueries::capacity> out;
    size_t count = 0;
    for (size_t i = 0; i < all.queries.size(); ++i)
        if (every || !all.queries[i].answered) out[count++] = all.datagrams[i];
    if (count == 0) co_return 0;
    const int result = co_await socket.sendDatagrams(std::span(out.data(), count));
    counting.sentOver(false, static_cast<size_t>(socket.datagramsSent()));
    co_return result;
}

// What a reply from one server comes to, and what it leaves to do.
struct Taken {
    enum class Then : uint8_t { nothing, askAgain, askOverTcp } then = Then::nothing;
    bool taken = false;         // it was a reply to one of the queries
    InFlight* query = nullptr;  // the query to ask again
};

// A truncated reply taken as it is: what it holds, judged as if complete.
Verdict judgedAsItIs(std::span<const uint8_t> reply, const InFlight& query, const WireName& name) {
    std::vector<uint8_t> whole(reply.begin(), reply.end());
    whole[2] &= static_cast<uint8_t>(~0x02);  // the TC bit
    return judgeReply(whole, query.id, name, query.record->type);
}

// Judges one reply from server `index`, not waiting for anything: the
// query it answers is answered for all, where it is usable.
Taken judgeFrom(AllAtOnce& all, size_t index, std::span<const uint8_t> reply) {
    const NameServer& server = all.conf.servers[index];
    for (InFlight& query : all.queries) {
        if (query.answered) continue;
        Verdict verdict = judgeReply(reply, query.id, all.name, query.record->type);
        if (verdict == Verdict::notOurs) continue;
        if (verdict == Verdict::truncated && all.truncatedOverTcp) return {Taken::Then::askOverTcp, true, &query};
        if (verdict == Verdict::truncated) verdict = judgedAsItIs(reply, query, all.name);
        if (verdict != Verdict::misbehaving) {
            applyVerdict(query, verdict, server);
            all.answeredOne(index);
            return {Taken::Then::nothing, true, &query};
        }
        query.record->lastFault = {Fault::Kind::misbehaving, 0};
        query.record->server = &server;
        // SERVFAIL is asked again at once; the other codes wait for the time.
        if ((reply[3] & rcodeMask) == 2 &&
            all.servfailAskedAgain(static_cast<size_t>(&query - all.queries.data()), index))
            return {Taken::Then::askAgain, true, &query};
        return {Taken::Then::nothing, true, &query};
    }
    return {};
}

// A truncated reply's query over TCP to the server that sent it; the
// query is done either way, failed where TCP did not answer it.
Task<void> askOverTcp(AllAtOnce& all, size_t index, InFlight& query, Counting& counting) {
    if (counting.server) ++counting.server->truncatedToTcp;
    const ExchangeOptions options{std::chrono::seconds(all.conf.timeoutSeconds), all.edns0, true};
    InFlight overTcp = query;
    co_await tcpExchange(all.net, all.conf.servers[index], all.name, std::span(&overTcp, 1), options, counting);
    query.answered = true;
    all.answeredOne(index);
}

// Server `index`'s rounds on its socket: the sends of each, and the
// replies it gives until every query has one or the time is up.
Task<void> rounds(AllAtOnce& all, size_t index, BackendSocket& socket, Counting& counting) {
    for (int round = 0; round < all.conf.attempts; ++round) {
        if (round > 0 && all.open == 0) break;
        if (round > all.servfailRound) {
            all.servfailRound = round;
            all.servfails = {};
        }
        // The first round sends every query to every server before any
        // reply is read, whatever another server's socket, ready sooner,
        // has had answered meanwhile.
        if (co_await sendUnanswered(all, socket, counting, round == 0) < 0) co_return;
        // After the socket, so that it goes first (deadline.hpp).
        DeadlineList::Entry deadline(all.net.deadlines(), all.roundEnds(round) - Clock::now(), cancelSocket, &socket);
        // A round may end while the socket waits for nothing (a TCP
        // exchange under way): its expiry then cancels nothing, and the
        // next wait would have no end.
        while (all.open > 0 && !deadline.expired()) {
            const int size = co_await socket.receiveDatagram();
            if (all.open == 0 || deadline.expired()) break;
            // A refused port goes unseen where all servers share one
            // unconnected socket: the wait goes on.
            if (size == -ECONNREFUSED) continue;
            if (size < 0) co_return;
            const std::span<const uint8_t> reply = socket.datagram(size);
            const Taken taken = judgeFrom(all, index, reply);
            counting.reply(taken.taken, reply, socket);
            socket.release();
            if (taken.then == Taken::Then::askAgain) {
                const std::span<const uint8_t> again =
                    all.datagrams[static_cast<size_t>(taken.query - all.queries.data())];
                if (co_await socket.sendDatagrams(std::span(&again, 1)) < 0) co_return;
                counting.sentOver(false, 1);
            } else if (taken.then == Taken::Then::askOverTcp) {
                co_await askOverTcp(all, index, *taken.query, counting);
            }
        }
    }
    if (all.open > 0) counting.timedOut(all.queries);
}

// Server `index`'s part, on a socket of its own.
Task<void> askOne(AllAtOnce& all, size_t index) {
    const NameServer& server = all.conf.servers[index];
    Counting counting = countingFor(all.net, index);
    BackendSocket socket(all.net.backend());
    if (co_await socket.open(familyOf(server), SOCK_DGRAM) >= 0 &&
        co_await socket.connect(reinterpret_cast<const sockaddr*>(&server.address), server.addressLength) == 0) {
        all.sockets[index] = &socket;
        co_await rounds(all, index, socket, counting);
        all.sockets[index] = nullptr;
    }
    all.sent += counting.sent;
}

}  // namespace

Task<int> exchangeWithAll(NetContext& net, const ResolvConf& conf, const WireName& name, NameQueries queries,
                          bool edns0, bool truncatedOverTcp) {
    if (conf.servers.empty()) co_return 0;
    std::array<InFlight, NameQueries::capacity> flights;
    size_t count = 0;
    for (QueryRecord* record : queries) flights[count++] = {record, 0, false, false};
    const std::span<InFlight> inFlight(flights.data(), count);
    // Lives, with the queries' bytes, until every server's part has ended.
    QueryDatagrams datagrams(net, name, inFlight, edns0);
    const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(conf.timeoutSeconds));
    AllAtOnce all{
        net,  conf, name, inFlight, datagrams.all(), edns0, truncatedOverTcp, Clock::now(), budget / conf.attempts,
        count};
    std::array<Task<void>, maxNameServers> parts;
    const size_t servers = std::min(conf.servers.size(), parts.size());
    for (size_t i = 0; i < servers; ++i) parts[i] = askOne(all, i);
    co_await together(std::span(parts.data(), servers));
    for (InFlight& query : inFlight)
        if (!query.answered && query.record->lastFault.kind == Fault::Kind::none)
            query.record->lastFault = {Fault::Kind::timeout, 0};
    for (InFlight& query : inFlight)
        if (!query.answered && !query.record->server) query.record->server = &conf.servers[0];
    co_return all.sent;
}

}  // namespace resolver

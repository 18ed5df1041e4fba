#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_dns_server.hpp"
#include "lookup_rig.hpp"
#include "support/message.hpp"

namespace {

using namespace resolver;
using namespace std::chrono_literals;
using fake::Query;
using fake::Response;

using fake::deadPort;

class Lookup : public OverBothFamilies {};
RUN_OVER_BOTH_FAMILIES(Lookup);

// A positive reply: an address record that fits the type asked for.
Response answer(const Query& q) { return {.messages = {fake::addressReply(q)}}; }
// A reply with the given code and no records, so rcodeNoError here means that the name exists but
// has no address.
Response rcode(const Query& q, uint8_t code) { return {.messages = {fake::reply(q, code)}}; }
// No messages at all: the query arrives and is counted, but the lookup hears nothing and has to
// wait out its timeout.
Response silence(const Query&) { return {}; }

// What a server has read by now: a server that does not answer may not
// have read what a lookup that ended sent it yet, on a loaded machine.
size_t queriesRead(const fake::Server& server, size_t expected) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (server.queryCount() < expected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return server.queryCount();
}

TEST_P(Lookup, AnswersBothFamiliesOverFreshSockets) {
    fake::Server server(answer);
    LookupRig lookups({server.port()});
    Outcome outcome = lookups.run("web.test");
    EXPECT_TRUE(outcome.result.ok) << outcome.result.error;
    std::vector<Query> queries = server.queries();
    // Asserted, not merely expected, because the lines below index both entries.
    ASSERT_EQ(queries.size(), 2u);
    // Only the difference is checked: which of the two types arrives first is not fixed when both
    // are sent together.
    EXPECT_NE(queries[0].type, queries[1].type);
    EXPECT_NE(queries[0].id, queries[1].id);
    EXPECT_FALSE(queries[0].overTcp || queries[1].overTcp);
    // EDNS is left out unless the configuration has the edns0 option.
    EXPECT_FALSE(queries[0].hasEdns);

    // A second lookup asks again: nothing is remembered.
    EXPECT_TRUE(lookups.run("web.test").result.ok);
    EXPECT_EQ(server.queryCount(), 4u);
}

TEST_P(Lookup, NegativeAnswersEndTheCandidateWithoutAskingFurther) {
    for (uint8_t code : {rcodeNameError, rcodeNoError}) {  // NXDOMAIN, NODATA
        fake::Server first([code](const Query& q) { return rcode(q, code); });
        fake::Server second(answer);
        LookupRig lookups({first.port(), second.port()}, "options timeout:1 attempts:2\n");
        Outcome outcome = lookups.run("missing.test");
        EXPECT_FALSE(outcome.result.ok);
        EXPECT_EQ(outcome.result.error, "lookup missing.test" + lookups.on(first.port()) + "no such host");
        // The line is the same; what a workload expects tells them apart.
        EXPECT_EQ(outcome.result.nameError, code == rcodeNameError);
        EXPECT_EQ(first.queryCount(), 2u);
        EXPECT_EQ(second.queryCount(), 0u);
    }
}

TEST_P(Lookup, ServerFailuresMoveOnToTheNextServer) {
    // These codes say that the server could not or would not answer, and nothing about the name,
    // so another server may still know it.
    for (uint8_t code : {rcodeServerFailure, rcodeRefused, rcodeNotImplemented}) {
        fake::Server failing([code](const Query& q) { return rcode(q, code); });
        fake::Server good(answer);
        LookupRig lookups({failing.port(), good.port()});
        EXPECT_TRUE(lookups.run("web.test").result.ok);
        // Both queries have to move on, the A and the AAAA, hence 2 and not 1.
        EXPECT_EQ(good.queryCount(), 2u);
    }
}

TEST_P(Lookup, EveryRoundAndServerIsTriedBeforeGivingUp) {
    fake::Server a([](const Query& q) { return rcode(q, rcodeServerFailure); });
    fake::Server b([](const Query& q) { return rcode(q, rcodeRefused); });
    LookupRig lookups({a.port(), b.port()}, "options timeout:1 attempts:3\n");
    Outcome outcome = lookups.run("web.test");
    // Both servers failed; the error names the one asked last, which is b at the end of the third
    // round.
    EXPECT_EQ(outcome.result.error, "lookup web.test" + lookups.on(b.port()) + "server misbehaving");
    EXPECT_EQ(a.queryCount(), 6u);  // A and AAAA, three rounds
    EXPECT_EQ(b.queryCount(), 6u);
}

TEST_P(Lookup, SilenceTimesOutAfterTheConfiguredWait) {
    fake::Server server(silence);
    LookupRig lookups({server.port()}, "options timeout:1 attempts:2\n");
    Outcome outcome = lookups.run("web.test");
    EXPECT_EQ(outcome.result.error, "lookup web.test" + lookups.on(server.port()) + "i/o timeout");
    // Two attempts of 1 s each. The A and AAAA queries wait side by side; one after the other they
    // would take 4 s.
    EXPECT_GE(outcome.elapsed, 2000ms);
    EXPECT_LT(outcome.elapsed, 3000ms + slack);
    // Two types times two attempts.
    EXPECT_EQ(server.queryCount(), 4u);
}

TEST_P(Lookup, SlowAnswerWithinTheWaitIsTimedInFull) {
    fake::Server server([](const Query& q) { return Response{.messages = {fake::addressReply(q)}, .delay = 300ms}; });
    LookupRig lookups({server.port()});
    Outcome outcome = lookups.run("web.test");
    EXPECT_TRUE(outcome.result.ok);
    EXPECT_GE(outcome.elapsed, 300ms);
    // Leaves room even for the two 300 ms delays falling one after the other, 600 ms in all.
    EXPECT_LT(outcome.elapsed, 900ms + slack);
}

TEST_P(Lookup, TruncatedReplyIsAskedAgainOverTcp) {
    fake::Server server([](const Query& q) {
        if (q.overTcp) return answer(q);
        // The last argument marks the reply as truncated. It carries no records, so a lookup that
        // took it as it stands would see a name without addresses and fail.
        return Response{.messages = {fake::reply(q, rcodeNoError, {}, true)}};
    });
    LookupRig lookups({server.port()});
    EXPECT_TRUE(lookups.run("big.test").result.ok);
    std::vector<Query> queries = server.queries();
    // Two queries over UDP, then the same two over TCP.
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_EQ(std::count_if(queries.begin(), queries.end(), [](const Query& q) { return q.overTcp; }), 2);
}

// For a run record: each server's queries by transport, its replies by
// rcode, those ignored, the truncations asked again over TCP, the timeouts;
// the wire time of UDP replies taken; and the lookup's own count of
// queries and names.
TEST_P(Lookup, TheTallyCountsWhatTheQueriesCameTo) {
    fake::Server truncating([](const Query& q) {
        if (q.overTcp) return answer(q);
        // A copy of the query with some bits of its ID flipped, which can never equal the real ID.
        // The forged reply goes out ahead of the truncated one, so the lookup has to pass over it
        // and keep listening on the same socket.
        Query forged = q;
        forged.id ^= 0x5555;
        return Response{.messages = {fake::reply(forged, rcodeNoError), fake::reply(q, rcodeNoError, {}, true)},
                        .delay = 50ms};
    });
    // Declared before the rig that is told to count into it, so it is destroyed after the rig.
    QueryTally tally;
    LookupRig lookups({truncating.port()});
    lookups.tallyInto(tally);
    Outcome outcome = lookups.run("big.test");
    EXPECT_TRUE(outcome.result.ok) << outcome.result.error;
    EXPECT_EQ(outcome.result.queries, 4);
    EXPECT_EQ(outcome.result.names, 1);
    // Tallies are indexed by the server's place in the configured list.
    const ServerTally& t = tally.servers[0];
    EXPECT_EQ(t.udpQueries, 2);
    EXPECT_EQ(t.tcpQueries, 2);
    // Two truncated replies and two over TCP. The forged ones carry the same code and would make
    // this 6 if they were counted here as well as under ignored.
    EXPECT_EQ(t.repliesByRcode[rcodeNoError], 4);
    EXPECT_EQ(t.ignored, 2);
    EXPECT_EQ(t.truncatedToTcp, 2);
    EXPECT_EQ(t.timeouts, 0);
    // The first socket is stamped: both of its replies came 50 ms or more
    // after the queries left.
    EXPECT_EQ(tally.wireMicros.count(), 2);
    EXPECT_GE(tally.wireMicros.max(), 50'000);
    // The histogram is in microseconds, so the slack in milliseconds is multiplied by 1000.
    EXPECT_LT(tally.wireMicros.max(), 50'000 + 500'000 + slack.count() * 1000);

    fake::Server failing([](const Query& q) { return rcode(q, rcodeServerFailure); });
    fake::Server silent(silence);
    QueryTally second;
    // Both kinds of failure in one lookup: the first server's two failures send both queries on to
    // the second, where they time out. That makes four queries in a single round.
    LookupRig timingOut({failing.port(), silent.port()});
    timingOut.tallyInto(second);
    outcome = timingOut.run("web.test");
    EXPECT_EQ(outcome.result.error, "lookup web.test" + timingOut.on(silent.port()) + "i/o timeout");
    EXPECT_EQ(outcome.result.queries, 4);
    EXPECT_EQ(second.servers[0].repliesByRcode[rcodeServerFailure], 2);
    EXPECT_EQ(second.servers[1].udpQueries, 2);
    EXPECT_EQ(second.servers[1].timeouts, 2);
}

// Answers beyond 512 bytes, sent over UDP without TC, as many servers do:
// taken at once, with no query over TCP or to the next server.
TEST_P(Lookup, LargeAnswersOverUdpAreTaken) {
    // Forty A records take at least 16 bytes each even with compressed names, 640 bytes in all,
    // which is past 512 before the header and question are added.
    auto many = [](const Query& q) {
        std::vector<fake::Record> records;
        for (int i = 0; i < 40; ++i)
            records.push_back(q.type == typeA ? fake::aRecord(q.name, static_cast<uint8_t>(i))
                                              : fake::aaaaRecord(q.name));
        return Response{.messages = {fake::reply(q, rcodeNoError, records)}};
    };
    // A chain of aliases, web.test to alias0.test and on to alias19.test. The address belongs to
    // the last alias only, so the lookup has to follow all twenty links to accept it.
    auto longChain = [](const Query& q) {
        std::vector<fake::Record> records;
        std::string owner = q.name;
        for (int i = 0; i < 20; ++i) {
            std::string next = "alias" + std::to_string(i) + ".test";
            records.push_back(fake::cnameRecord(owner, next));
            owner = next;
        }
        records.push_back(q.type == typeA ? fake::aRecord(owner) : fake::aaaaRecord(owner));
        return Response{.messages = {fake::reply(q, rcodeNoError, records)}};
    };
    // 63 + 63 + 63 + 56 characters, three dots and ".test" make 253, the longest name DNS allows
    // in text form, with three labels at their limit of 63.
    const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                 std::string(56, 'd') + ".test";
    for (const auto& [script, name] : std::vector<std::pair<fake::Script, std::string>>{
             {many, "web.test"}, {longChain, "web.test"}, {many, longName}}) {
        // With and without EDNS: a lookup that did not announce a larger size must take the large
        // reply all the same.
        for (const char* options : {"options timeout:1 attempts:1\n", "options edns0 timeout:1 attempts:1\n"}) {
            fake::Server server(script);
            // Would answer if asked, so a lookup that gave up on the large reply could still
            // succeed; only the count at the end of the loop shows it.
            fake::Server second(answer);
            LookupRig lookups({server.port(), second.port()}, options);
            Outcome outcome = lookups.run(name);
            EXPECT_TRUE(outcome.result.ok) << name.size() << ": " << outcome.result.error;
            // Well under the 1 s timeout: a reply that was dropped would cost at least that long.
            EXPECT_LT(outcome.elapsed, 500ms + slack);
            std::vector<Query> queries = server.queries();
            EXPECT_EQ(queries.size(), 2u);
            EXPECT_TRUE(std::none_of(queries.begin(), queries.end(), [](const Query& q) { return q.overTcp; }));
            EXPECT_EQ(second.queryCount(), 0u);
        }
    }
}

TEST_P(Lookup, ForgedRepliesBeforeTheRealOneAreIgnored) {
    struct Case {
        const char* what;
        std::function<fake::Bytes(Query)> forge;
    };
    const std::vector<Case> cases{
        {"NXDOMAIN with another ID",
         [](Query q) {
             q.id ^= 0x5555;
             return fake::reply(q, rcodeNameError);
         }},
        {"another question",
         [](Query q) {
             q.name = "evil.test";
             return fake::reply(q, rcodeNameError);
         }},
        {"garbage",
         [](Query) {
             return fake::Bytes{1, 2, 3};
         }},
    };
    for (const Case& c : cases) {
        // Every flavour, each way of asking, judges replies alike.
        for (Flavour flavour : {Flavour::glibc, Flavour::musl, Flavour::go}) {
            fake::Server server([&](const Query& q) {
                return Response{.messages = {c.forge(q), fake::addressReply(q)}};
            });
            LookupRig lookups({server.port()});
            lookups.flavour = flavour;
            Outcome outcome = lookups.run("web.test");
            EXPECT_TRUE(outcome.result.ok) << c.what << " (" << flavourName(flavour) << "): " << outcome.result.error;
        }
    }
}

TEST_P(Lookup, OneFamilyAnsweredIsEnough) {
    // The AAAA query fails in two ways, by an error code and by timing out; neither may spoil the
    // address that the A query found.
    for (bool aaaaSilent : {false, true}) {
        fake::Server server([aaaaSilent](const Query& q) {
            if (q.type == typeA) return answer(q);
            return aaaaSilent ? silence(q) : rcode(q, rcodeServerFailure);
        });
        LookupRig lookups({server.port()});
        EXPECT_TRUE(lookups.run("v4only.test").result.ok);
    }
    // Only the AAAA answered: the A query's failure does not fail the lookup.
    fake::Server v6only([](const Query& q) { return q.type == typeAaaa ? answer(q) : rcode(q, rcodeServerFailure); });
    LookupRig lookups({v6only.port()});
    EXPECT_TRUE(lookups.run("v6only.test").result.ok);
}

// The queries that reached a refusing port count as sent, though a later
// send or the reply said the port was closed.
TEST_P(Lookup, RefusedConnectionIsReported) {
    uint16_t port = deadPort();
    QueryTally tally;
    LookupRig lookups({port});
    lookups.tallyInto(tally);
    Outcome outcome = lookups.run("web.test");
    // The refusal is reported as such and not as a timeout.
    EXPECT_EQ(outcome.result.error, "lookup web.test" + lookups.on(port) + "connection refused");
    EXPECT_LT(outcome.elapsed, 900ms + slack);
    EXPECT_GE(tally.servers[0].udpQueries, 1);
    EXPECT_GE(outcome.result.queries, 1);
}

TEST_P(Lookup, FailsAtOnceWithoutAQuery) {
    // This server would answer anything, so the failures below can only come from the name itself.
    fake::Server server(answer);
    LookupRig lookups({server.port()});
    // With no server asked, the reason follows the name directly.
    EXPECT_EQ(lookups.run("").result.error, "lookup : no such host");
    EXPECT_EQ(lookups.run("bad name.test").result.error, "lookup bad name.test: no such host");
    // One character over the 63 that a label may have.
    EXPECT_EQ(lookups.run(std::string(64, 'a')).result.error, "lookup " + std::string(64, 'a') + ": no such host");
    // An address is its own answer and needs no source.
    EXPECT_TRUE(lookups.run("192.0.2.1").result.ok);
    EXPECT_TRUE(lookups.run("2001:db8::1").result.ok);
    EXPECT_EQ(server.queryCount(), 0u);
}

TEST_P(Lookup, HostsFileAndSourceOrder) {
    // DNS denies every name here, so a success can only come from the hosts entry.
    fake::Server server([](const Query& q) { return rcode(q, rcodeNameError); });
    LookupRig lookups({server.port()});
    lookups.config.hosts = parseHosts("192.0.2.9 Pinned.Test\n");
    lookups.config.sources = {Source::files, Source::dns};
    // The entry is written "Pinned.Test": names match whatever their case, and a trailing dot is
    // disregarded.
    EXPECT_TRUE(lookups.run("pinned.test.").result.ok);
    EXPECT_EQ(server.queryCount(), 0u);

    // The same rig with the order reversed: the sources are read at each run, so changing them
    // between runs takes effect.
    lookups.config.sources = {Source::dns, Source::files};
    EXPECT_TRUE(lookups.run("PINNED.test").result.ok);  // dns says no, files says yes
    EXPECT_EQ(server.queryCount(), 2u);

    lookups.config.sources = {Source::files};
    EXPECT_EQ(lookups.run("other.test").result.error, "lookup other.test: no such host");
}

// The actions of the hosts: line, against servers that say no, say
// nothing, fail, or are not there; the outcomes the system's resolver
// gives for the same lines.
TEST_P(Lookup, NsswitchActionsDecideWhetherTheNextSourceIsAsked) {
    fake::Server nxdomain([](const Query& q) { return rcode(q, rcodeNameError); });
    fake::Server servfail([](const Query& q) { return rcode(q, rcodeServerFailure); });
    fake::Server silent(silence);
    const uint16_t dead = deadPort();
    struct Case {
        const char* line;
        uint16_t port;
        const char* host;
        // When false, the files source counts as unavailable and not as lacking the name, so
        // [UNAVAIL=return] applies to it and [NOTFOUND=return] does not.
        bool hostsReadable;
        bool ok;
        size_t queries;  // sent to the server
    };
    // [!UNAVAIL=return] stops at any status but unavailable. A refused, silent or failing server
    // counts as unavailable, so files is asked next and finds the pinned name; NXDOMAIN is a real
    // answer and ends the lookup there.
    const std::vector<Case> cases{
        {"files [NOTFOUND=return] dns", nxdomain.port(), "other.test", true, false, 0},
        {"files [NOTFOUND=return] dns", nxdomain.port(), "pinned.test", true, true, 0},
        {"files [UNAVAIL=return] dns", nxdomain.port(), "other.test", false, false, 0},
        {"files [NOTFOUND=return] dns", nxdomain.port(), "other.test", false, false, 2},  // missing: unavail
        {"dns [!UNAVAIL=return] files", dead, "pinned.test", true, true, 0},
        {"dns [!UNAVAIL=return] files", silent.port(), "pinned.test", true, true, 2},
        {"dns [!UNAVAIL=return] files", servfail.port(), "pinned.test", true, true, 2},
        {"dns [!UNAVAIL=return] files", nxdomain.port(), "pinned.test", true, false, 2},
        {"dns [NOTFOUND=return] files", nxdomain.port(), "pinned.test", true, false, 2},
        {"dns files", nxdomain.port(), "pinned.test", true, true, 2},
        // Going on after a success: the last source consulted decides.
        {"files [SUCCESS=continue] dns", nxdomain.port(), "pinned.test", true, false, 2},
    };
    // The port nobody listens on has no server to count for it and yields 0, whatever was sent
    // there.
    auto sentTo = [&](uint16_t port) {
        for (const fake::Server* server : {&nxdomain, &servfail, &silent})
            if (server->port() == port) return server->queryCount();
        return size_t{0};
    };
    for (const Case& c : cases) {
        LookupRig lookups({c.port});
        lookups.config.hosts = parseHosts("192.0.2.9 pinned.test\n");
        lookups.config.hostsReadable = c.hostsReadable;
        lookups.config.sources = parseNsswitch(std::string("hosts: ") + c.line + "\n");
        // The servers live through all the cases and their counts keep growing, so each case is
        // judged by the difference.
        size_t before = sentTo(c.port);
        Outcome outcome = lookups.run(c.host);
        size_t after = sentTo(c.port);
        EXPECT_EQ(outcome.result.ok, c.ok) << c.line << " " << c.host << ": " << outcome.result.error;
        EXPECT_EQ(after - before, c.queries) << c.line << " " << c.host;
        // The prediction made without a lookup has to agree with what happened. The dead port is
        // let through by name, since its queries are sent but counted nowhere.
        EXPECT_EQ(lookupSendsQueries(c.host, lookups.config), c.queries > 0 || c.port == dead) << c.line;
    }
    // A failure that no server was asked about names none.
    LookupRig lookups({nxdomain.port()});
    lookups.config.sources = parseNsswitch("hosts: files [NOTFOUND=return] dns\n");
    EXPECT_EQ(lookups.run("other.test").result.error, "lookup other.test: no such host");
}

TEST_P(Lookup, SearchListAndTheErrorOfTheNameAsGiven) {
    fake::Server server([](const Query& q) {
        if (q.name == "web.b.test") return answer(q);
        // Bare names get a different failure from the searched ones, so the error text tells which
        // candidate it was taken from.
        if (q.name.find('.') == std::string::npos) return rcode(q, rcodeServerFailure);  // bare names
        return rcode(q, rcodeNameError);
    });
    LookupRig lookups({server.port()}, "search a.test b.test\noptions timeout:1 attempts:1\n");
    EXPECT_TRUE(lookups.run("web").result.ok);
    std::vector<Query> queries = server.queries();
    // A and AAAA for web.a.test, which is denied, then both for web.b.test, which answers; the
    // bare "web" is never sent.
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_EQ(queries[0].name, "web.a.test");
    EXPECT_EQ(queries[2].name, "web.b.test");

    // Nothing found: the name as given speaks, though it was tried last.
    Outcome outcome = lookups.run("db");
    // db.a.test and db.b.test both gave "no such host"; the failure of plain "db" is the one
    // reported.
    EXPECT_EQ(outcome.result.error, "lookup db" + lookups.on(server.port()) + "server misbehaving");
    // A trailing dot: tried as given and only so.
    size_t before = server.queryCount();
    EXPECT_EQ(lookups.run("db.").result.error, "lookup db." + lookups.on(server.port()) + "server misbehaving");
    // One candidate, two queries. The search list would have made it six.
    EXPECT_EQ(server.queryCount(), before + 2);
}

// However long the search list, every domain is tried in order until one
// answers.
TEST_P(Lookup, ALongSearchListIsWalkedToItsEnd) {
    fake::Server server(
        [](const Query& q) { return q.name == "www.load.test" ? answer(q) : rcode(q, rcodeNameError); });
    std::string search = "search";
    // Adds d0.test to d68.test; load.test then makes 70 domains.
    for (int i = 0; i < 69; ++i) search += " d" + std::to_string(i) + ".test";
    LookupRig lookups({server.port()}, search + " load.test\noptions timeout:1 attempts:1\n");
    Outcome outcome = lookups.run("www");
    EXPECT_TRUE(outcome.result.ok) << outcome.result.error;
    // 70 candidates times two types; the last one answers, so the bare "www" is not tried.
    EXPECT_EQ(server.queryCount(), 140u);
}

TEST_P(Lookup, ResolverOptions) {
    // Shared by the three blocks, so its count runs on through them: 2, then 3, then 5.
    fake::Server server(answer);
    {
        LookupRig lookups({server.port()}, "options use-vc edns0 timeout:1\n");
        EXPECT_TRUE(lookups.run("web.test").result.ok);
        std::vector<Query> queries = server.queries();
        ASSERT_EQ(queries.size(), 2u);
        // With use-vc the lookup starts over TCP, with no truncated UDP reply to send it there.
        EXPECT_TRUE(queries[0].overTcp && queries[1].overTcp);
        EXPECT_TRUE(queries[0].hasEdns && queries[1].hasEdns);
    }
    {
        LookupRig lookups({server.port()}, "options no-aaaa timeout:1\n");
        EXPECT_TRUE(lookups.run("web.test").result.ok);
        // One more query, not two: no-aaaa leaves only the A query.
        EXPECT_EQ(server.queryCount(), 3u);
        EXPECT_EQ(server.queries().back().type, typeA);
    }
    {
        LookupRig lookups({server.port()}, "options single-request timeout:1\n");
        EXPECT_TRUE(lookups.run("web.test").result.ok);
        std::vector<Query> queries = server.queries();
        ASSERT_EQ(queries.size(), 5u);
        // Here the order is fixed, since single-request sends the AAAA query after the A query and
        // not along with it.
        EXPECT_EQ(queries[3].type, typeA);
        EXPECT_EQ(queries[4].type, typeAaaa);
    }
}

TEST_P(Lookup, RotateStartsEachQueryAtTheNextServer) {
    fake::Server a(answer);
    fake::Server b(answer);
    LookupRig lookups({a.port(), b.port()}, "options rotate timeout:1\n");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(lookups.run("web.test").result.ok);
    // Four lookups make eight queries, shared evenly. Without rotate, a would answer all eight and
    // b would see none.
    EXPECT_EQ(a.queryCount(), 4u);
    EXPECT_EQ(b.queryCount(), 4u);
}

}  // namespace

namespace {

// The first steps of every lookup, decided without a query: by the name
// alone, or by the hosts file when its action ends the lookup before dns.
// musl's way: every query to every server at once, the first usable reply
// winning; SERVFAIL asked again at once, twice the queries a round; one
// query without a usable reply fails the candidate and ends the walk.
TEST_P(Lookup, MuslAsksEveryServerAtOnce) {
    fake::Server silent(silence);
    fake::Server good(answer);
    LookupRig lookups({silent.port(), good.port()}, "search a.test b.test\noptions timeout:1 attempts:2\n");
    lookups.flavour = Flavour::musl;
    Outcome outcome = lookups.run("web.x");  // one dot: only as given, no search
    EXPECT_TRUE(outcome.result.ok) << outcome.result.error;
    EXPECT_LT(outcome.elapsed, 500ms + slack);
    EXPECT_EQ(queriesRead(silent, 2), 2u);
    EXPECT_EQ(good.queryCount(), 2u);
    EXPECT_EQ(outcome.result.queries, 4);
    EXPECT_EQ(outcome.result.names, 1);

    fake::Server failing([](const Query& q) { return rcode(q, rcodeServerFailure); });
    LookupRig servfail({failing.port()}, "search a.test b.test\noptions timeout:1 attempts:1\n");
    servfail.flavour = Flavour::musl;
    outcome = servfail.run("web");
    EXPECT_FALSE(outcome.result.ok);
    EXPECT_GE(outcome.elapsed, 900ms);  // held for the whole timeout
    // One round: A and AAAA, each asked again twice; the walk ends at the
    // first candidate.
    EXPECT_EQ(queriesRead(failing, 6), 6u);
    EXPECT_EQ(outcome.result.names, 1);
    for (const Query& q : failing.queries()) EXPECT_EQ(q.name, "web.a.test");

    fake::Server v4only([](const Query& q) { return q.type == typeA ? answer(q) : silence(q); });
    LookupRig dropped({v4only.port()}, "options timeout:1 attempts:2\n");
    dropped.flavour = Flavour::musl;
    outcome = dropped.run("v4only.test");
    EXPECT_FALSE(outcome.result.ok) << "the A answered, but musl wants both";
    EXPECT_EQ(outcome.result.error, "lookup v4only.test" + dropped.on(v4only.port()) + "i/o timeout");
    EXPECT_EQ(queriesRead(v4only, 3), 3u);  // A, AAAA, and the AAAA again half way
}

// A truncated reply's TCP exchange that outlasts the round: the round's end
// still ends the wait that follows it.
TEST_P(Lookup, MuslRoundsEndAroundASlowTcpExchange) {
    fake::Server server([](const Query& q) {
        if (q.type == typeAaaa) return silence(q);
        if (!q.overTcp) return Response{.messages = {fake::reply(q, rcodeNoError, {}, true)}};
        return Response{.messages = {fake::addressReply(q)}, .delay = 700ms};
    });
    LookupRig lookups({server.port()}, "options timeout:1 attempts:2\n");
    lookups.flavour = Flavour::musl;
    Outcome outcome = lookups.run("v4.test");
    EXPECT_FALSE(outcome.result.ok) << "the AAAA never answered";
    EXPECT_LT(outcome.elapsed, 1500ms + slack);
}

// Go's way: A and AAAA each on exchanges of their own, side by side, each
// moving to the next server at its own pace, every query with EDNS0.
TEST_P(Lookup, GoQueriesTravelApart) {
    fake::Server first([](const Query& q) { return q.type == typeAaaa ? answer(q) : silence(q); });
    fake::Server second(answer);
    LookupRig lookups({first.port(), second.port()}, "options timeout:1 attempts:2\n");
    lookups.flavour = Flavour::go;
    Outcome outcome = lookups.run("web.test");
    EXPECT_TRUE(outcome.result.ok) << outcome.result.error;
    ASSERT_EQ(second.queryCount(), 1u);  // only the A, once its wait at the first was over
    EXPECT_EQ(second.queries()[0].type, typeA);
    for (const Query& q : first.queries()) EXPECT_TRUE(q.hasEdns);
    EXPECT_EQ(outcome.result.queries, 3);
}

// The first steps of every lookup, decided without a query: by the name
// alone, or by the hosts file when its action ends the lookup before dns.
TEST(LookupBeforeQueries, WhatALookupComesToBeforeAnyQuery) {
    using Kind = LocalOutcome::Kind;
    SystemConfig config;
    config.hosts = parseHosts("127.0.0.1 localhost\n");
    struct Case {
        const char* nsswitch;
        const char* host;
        Kind kind;
        // Index into the configured sources of the one at which queries begin: 1 for dns in "files
        // dns". It stays 0 when no query is needed.
        size_t firstQuerySource;
    };
    // In the last row files does find localhost, but SUCCESS=continue passes over that result, so
    // the lookup still needs dns at index 1.
    const std::vector<Case> cases{
        {"hosts: files dns", "", Kind::notFound, 0},
        {"hosts: files dns", "192.0.2.1", Kind::found, 0},
        {"hosts: files dns", "fe80::1%1", Kind::found, 0},
        {"hosts: files dns", "bad name", Kind::notFound, 0},
        {"hosts: files dns", "LocalHost.", Kind::found, 0},
        {"hosts: files dns", "www.example.test", Kind::needsQueries, 1},
        {"hosts: dns files", "localhost", Kind::needsQueries, 0},
        {"hosts: files", "www.example.test", Kind::notFound, 0},
        {"hosts: files [NOTFOUND=return] dns", "www.example.test", Kind::notFound, 0},
        {"hosts: files [SUCCESS=continue] dns", "localhost", Kind::needsQueries, 1},
    };
    for (const Case& c : cases) {
        config.sources = parseNsswitch(std::string(c.nsswitch) + "\n");
        LocalOutcome local = resolveLocally(c.host, config);
        EXPECT_EQ(local.kind, c.kind) << c.nsswitch << " " << c.host;
        EXPECT_EQ(local.firstQuerySource, c.firstQuerySource) << c.nsswitch << " " << c.host;
        // The yes-or-no form must give the same verdict as the full local outcome.
        EXPECT_EQ(lookupSendsQueries(c.host, config), c.kind == Kind::needsQueries) << c.host;
    }
}

}  // namespace

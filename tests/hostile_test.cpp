// Lookups against servers that drop, stall, lie, truncate, reset or send
// garbage. Each must end as a well-behaved lookup would: the real answer
// taken, or the failure reported, within the configured time.
#include <gtest/gtest.h>

#include "fake_dns_server.hpp"
#include "lookup_rig.hpp"

namespace {

using namespace std::chrono_literals;
using fake::Bytes;
using fake::Query;
using fake::Response;

// Each suite needs its own instantiation below, or its TEST_P bodies would not run; with it, each
// test runs once over IPv4 and once over IPv6.
class HostileUdp : public OverBothFamilies {};
class HostileTcp : public OverBothFamilies {};
class HostileServer : public OverBothFamilies {};
RUN_OVER_BOTH_FAMILIES(HostileUdp);
RUN_OVER_BOTH_FAMILIES(HostileTcp);
RUN_OVER_BOTH_FAMILIES(HostileServer);

// The forger's answer of choice: a lookup that believed it would fail, so a forgery wrongly taken
// shows as result.ok being false.
Bytes nxdomain(const Query& q) { return fake::reply(q, rcodeNameError); }

// Each case sends something that must be passed over together with the real reply, and the lookup
// must still succeed. That it is judged on the outcome alone means a case needs a forgery that
// would spoil the lookup if it were taken.
TEST_P(HostileUdp, ForgeriesAroundTheRealAnswerAreIgnored) {
    struct Case {
        const char* what;
        std::function<Response(const Query&)> script;
    };
    auto real = [](const Query& q) { return fake::addressReply(q); };
    const std::vector<Case> cases{
        {"NXDOMAIN from another port",
         [&](const Query& q) {
             return Response{.messages = {real(q)}, .delay = 50ms, .fromOtherPort = {nxdomain(q)}};
         }},
        {"NXDOMAIN from another address",
         [&](const Query& q) {
             return Response{.messages = {real(q)}, .delay = 50ms, .fromOtherAddress = {nxdomain(q)}};
         }},
        {"a reply cut short",
         [&](const Query& q) {
             Bytes cut = nxdomain(q);
             // In a reply without records the question's type and class are the last four bytes,
             // so cutting three leaves half a type.
             cut.resize(cut.size() - 3);
             return Response{.messages = {cut, real(q)}};
         }},
        {"a large datagram with another ID",
         [&](const Query& q) {
             Query other = q;
             // Flipping all eight low bits gives an ID that differs from the real one whatever
             // that was.
             other.id ^= 0x00FF;
             Bytes big = nxdomain(other);
             big.resize(1400, 0);
             return Response{.messages = {big, real(q)}};
         }},
        {"a compression loop",
         [&](const Query& q) {
             Bytes loop = fake::reply(q, rcodeNoError);
             // Byte 7 is the low byte of the answer count, so the header now announces the one
             // record appended below.
             loop[7] = 1;
             // The record will start here, so a pointer to this offset names itself. For web.test
             // that is 12 + 10 + 4 = 26, and the offset has to fit the pointer's second byte.
             size_t self = loop.size();
             loop.insert(loop.end(), {0xC0, static_cast<uint8_t>(self), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
             return Response{.messages = {loop, real(q)}};
         }},
        {"a record length that lies",
         [&](const Query& q) {
             Bytes lie = fake::addressReply(q);
             // The low byte of the record's length stands just before its data: 5 from the end for
             // the 4 bytes of an A record, 17 for the 16 of an AAAA. Set to 0xFF, it claims 255
             // bytes that are not there.
             lie[lie.size() - (q.type == typeA ? 5 : 17)] = 0xFF;
             return Response{.messages = {lie, real(q)}};
         }},
        {"two questions",
         [&](const Query& q) {
             Bytes two = nxdomain(q);
             // Byte 5 is the low byte of the question count; the message still holds one question.
             two[5] = 2;
             return Response{.messages = {two, real(q)}};
         }},
        {"empty and one-byte datagrams",
         [&](const Query& q) {
             // A datagram of no bytes is valid in UDP and does not mean the end of anything, so
             // reading must go on after it.
             return Response{.messages = {Bytes{}, Bytes{0x42}, real(q)}};
         }},
    };
    for (const Case& c : cases) {
        fake::Server server(c.script);
        LookupRig rig({server.port()});
        Outcome outcome = rig.run("web.test");
        EXPECT_TRUE(outcome.result.ok) << c.what << ": " << outcome.result.error;
        // The rig allows one attempt of one second, so ending before that shows the real reply was
        // taken as it came and not after a timeout.
        EXPECT_LT(outcome.elapsed, 900ms + slack) << c.what;
    }
}

// Forgeries may neither end the wait early nor prolong it: the rig's single attempt lasts one
// second, and the bounds hold the lookup to between 1000 and 1800 ms, plus slack.
TEST_P(HostileUdp, OnlyForgeriesMeansATimeout) {
    fake::Server server(
        [](const Query& q) { return Response{.fromOtherPort = {nxdomain(q)}, .fromOtherAddress = {nxdomain(q)}}; });
    LookupRig rig({server.port()});
    Outcome outcome = rig.run("web.test");
    EXPECT_EQ(outcome.result.error, "lookup web.test" + rig.on(server.port()) + "i/o timeout");
    EXPECT_GE(outcome.elapsed, 1000ms);
    EXPECT_LT(outcome.elapsed, 1800ms + slack);
}

// Every UDP reply is truncated, so the TCP behaviour decides.
Response truncatedOr(const Query& q, Response overTcp) {
    // The true sets the truncated bit, which sends the resolver back to the same server over TCP;
    // that query arrives with overTcp set and gets the case's own response.
    if (!q.overTcp) return Response{.messages = {fake::reply(q, rcodeNoError, {}, true)}};
    return overTcp;
}

TEST_P(HostileTcp, MisbehavingStreamsFailTheExchange) {
    struct Case {
        const char* what;
        std::function<Response(const Query&)> tcp;
        std::string reason;  // "closed": the end of the stream, a FIN or a reset
        // Zero where the stream itself shows the failure, and the full second where nothing but
        // the timeout can end the wait. The upper bound is counted from this value too, so a fault
        // seen at once must be reported within 800 ms.
        std::chrono::milliseconds atLeast;
    };
    const std::vector<Case> cases{
        {"closes in the middle of the length",
         [](const Query&) { return Response{.messages = {Bytes{0x00}}, .rawTcp = true, .closeAfter = true}; }, "closed",
         0ms},
        {"closes in the middle of the message",
         [](const Query& q) {
             // The prefix is worked out for the whole message before the cut, so it promises four
             // bytes more than are sent before the close.
             Bytes prefix = fake::withLengthPrefix(fake::addressReply(q));
             prefix.resize(prefix.size() - 4);
             return Response{.messages = {prefix}, .rawTcp = true, .closeAfter = true};
         },
         "closed", 0ms},
        {"a length under a header",
         [](const Query&) {
             // A length of 5 can't hold the 12 bytes of a DNS header. All five bytes do arrive, so
             // the failure comes from the length and not from waiting for more.
             return Response{.messages = {Bytes{0, 5, 1, 2, 3, 4, 5}}, .rawTcp = true};
         },
         "server misbehaving", 0ms},
        {"a huge length, then nothing",
         [](const Query&) {
             // The prefix announces 65535 bytes and two follow, with the connection left open, so
             // the reader waits until its time is up.
             return Response{.messages = {Bytes{0xFF, 0xFF, 1, 2}}, .rawTcp = true};
         },
         "i/o timeout", 1000ms},
        {"never answers", [](const Query&) { return Response{}; }, "i/o timeout", 1000ms},
        {"truncated again over TCP",
         [](const Query& q) { return Response{.messages = {fake::reply(q, rcodeNoError, {}, true)}}; },
         "server misbehaving", 0ms},
    };
    for (const Case& c : cases) {
        // c.tcp(q) is an argument, so it is worked out for UDP queries as well and its result
        // dropped there; the scripts must therefore bear being called for either.
        fake::Server server([&](const Query& q) { return truncatedOr(q, c.tcp(q)); });
        LookupRig rig({server.port()});
        Outcome outcome = rig.run("web.test");
        std::string prefix = "lookup web.test" + rig.on(server.port());
        if (c.reason == "closed") {
            // Closing with our second query unread makes the kernel reset.
            EXPECT_TRUE(outcome.result.error == prefix + "unexpected EOF" ||
                        outcome.result.error == prefix + "connection reset by peer")
                << c.what << ": " << outcome.result.error;
        } else {
            EXPECT_EQ(outcome.result.error, prefix + c.reason) << c.what;
        }
        EXPECT_GE(outcome.elapsed, c.atLeast) << c.what;
        EXPECT_LT(outcome.elapsed, c.atLeast + 800ms + slack) << c.what;
    }
}

// The reader has to gather the reply over many small reads, and a short read must not be taken for
// a short message.
TEST_P(HostileTcp, AnswerTrickledByteByByteIsTaken) {
    fake::Server server(
        [](const Query& q) { return truncatedOr(q, Response{.messages = {fake::addressReply(q)}, .trickle = true}); });
    LookupRig rig({server.port()});
    Outcome outcome = rig.run("web.test");
    EXPECT_TRUE(outcome.result.ok) << outcome.result.error;
}

// The wrong reply comes first on the same stream and says the name does not exist. It must be read
// to its end and dropped, leaving the stream at the start of the right one.
TEST_P(HostileTcp, WrongIdOverTcpIsSkippedForTheRightOne) {
    fake::Server server([](const Query& q) {
        Query other = q;
        other.id ^= 1;
        return truncatedOr(q, Response{.messages = {fake::reply(other, rcodeNameError), fake::addressReply(q)}});
    });
    LookupRig rig({server.port()});
    EXPECT_TRUE(rig.run("web.test").result.ok);
}

// The rig is built once, with the port the server had at first, so the last lookup succeeds only
// if start() serves on that same port again.
TEST_P(HostileServer, DiesMidRunAndComesBack) {
    fake::Server server([](const Query& q) { return Response{.messages = {fake::addressReply(q)}}; });
    LookupRig rig({server.port()});
    EXPECT_TRUE(rig.run("web.test").result.ok);
    server.stop();
    Outcome down = rig.run("web.test");
    // The port is asked for while the server is stopped, so port() has to keep its value across
    // stop(). The error must name the refusal and not a timeout.
    EXPECT_EQ(down.result.error, "lookup web.test" + rig.on(server.port()) + "connection refused");
    server.start();
    EXPECT_TRUE(rig.run("web.test").result.ok);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "fake_dns_server.hpp"
#include "resolver/message.hpp"
#include "support/message.hpp"

namespace {

using namespace resolver;
using fake::Bytes;

// bytes() is a view into this object's own buffer, so the object must outlive any span taken from
// it.
struct Asked {
    std::array<uint8_t, maxQuerySize> buffer{};
    size_t length = 0;
    fake::Query query;
    std::span<const uint8_t> bytes() const { return {buffer.data(), length}; }
};

// A name that can't be encoded gives a length of 0, and so an empty bytes(). The edns0 choice
// reaches the query's bytes but not the description that replies are made from.
Asked ask(const std::string& name, uint16_t type, uint16_t id = 0x1234, bool edns0 = false) {
    Asked asked;
    asked.length = buildQuery(asked.buffer, id, name, type, edns0);
    asked.query.id = id;
    asked.query.name = name;
    asked.query.type = type;
    return asked;
}

Verdict judge(const Bytes& reply, const Asked& asked) { return judgeReply(reply, asked.bytes()); }

TEST(Query, WireBytes) {
    Asked asked = ask("ab.c", typeAaaa, 0xBEEF);
    // The ID, the flags with recursion desired, and counts of one question and no records make up
    // the 12-byte header. Then come the labels, each after its length and closed by a zero, type
    // 28 for AAAA and class 1.
    Bytes expected{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 28, 0, 1};
    EXPECT_EQ(Bytes(asked.bytes().begin(), asked.bytes().end()), expected);

    Asked edns = ask("c", typeA, 1, true);
    // The EDNS record takes the last 11 bytes: an empty name, type 41, a payload size of 0x04D0
    // (1232), four zero bytes and a data length of zero.
    Bytes tail(edns.bytes().end() - 11, edns.bytes().end());
    EXPECT_EQ(tail, (Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(edns.bytes()[11], 1);  // one additional record
}

// A length of zero is how buildQuery refuses a name. A label may not be empty, as between the two
// dots of "a..b", and may hold 63 bytes at most, so 64 is one too many.
TEST(Query, NamesThatCannotBeEncoded) {
    std::array<uint8_t, maxQuerySize> buffer;
    EXPECT_EQ(buildQuery(buffer, 1, "a..b", typeA, false), 0u);
    EXPECT_EQ(buildQuery(buffer, 1, std::string(64, 'a'), typeA, false), 0u);
    EXPECT_EQ(buildQuery(buffer, 1, std::string(254, 'a'), typeA, false), 0u);
}

TEST(Reply, OutcomesOfWellFormedReplies) {
    Asked a = ask("web.test", typeA);
    const fake::Query& q = a.query;
    EXPECT_EQ(judge(fake::addressReply(q), a), Verdict::addresses);
    EXPECT_EQ(judge(fake::reply(q, rcodeNameError), a), Verdict::noSuchHost);
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError), a), Verdict::noData);
    EXPECT_EQ(judge(fake::reply(q, rcodeServerFailure), a), Verdict::misbehaving);
    EXPECT_EQ(judge(fake::reply(q, rcodeRefused), a), Verdict::misbehaving);
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError, {}, true), a), Verdict::truncated);
    // Only records of the asked type count.
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError, {fake::aaaaRecord("web.test")}), a), Verdict::noData);
    // Names compare without regard to case.
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError, {fake::aRecord("WEB.Test")}), a), Verdict::addresses);
}

TEST(Reply, CnameChains) {
    Asked a = ask("www.test", typeA);
    const fake::Query& q = a.query;
    EXPECT_EQ(
        judge(fake::reply(q, rcodeNoError, {fake::cnameRecord("www.test", "web.test"), fake::aRecord("web.test")}), a),
        Verdict::addresses);
    // Out of order, two hops.
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError,
                                {fake::aRecord("c.test"), fake::cnameRecord("b.test", "c.test"),
                                 fake::cnameRecord("www.test", "b.test")}),
                    a),
              Verdict::addresses);
    // An address for a name the chain does not reach is not an answer.
    EXPECT_EQ(
        judge(fake::reply(q, rcodeNoError, {fake::cnameRecord("www.test", "web.test"), fake::aRecord("other.test")}),
              a),
        Verdict::noData);
    // A loop of aliases ends.
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError,
                                {fake::cnameRecord("www.test", "b.test"), fake::cnameRecord("b.test", "www.test")}),
                    a),
              Verdict::noData);

    // A long chain written in order is followed to its end; the same chain
    // out of order only for a bounded number of hops.
    std::vector<fake::Record> chain;
    std::string owner = "www.test";
    for (int i = 0; i < 40; ++i) {
        std::string next = "c" + std::to_string(i) + ".test";
        chain.push_back(fake::cnameRecord(owner, next));
        owner = next;
    }
    chain.push_back(fake::aRecord(owner));
    Bytes inOrder = fake::reply(q, rcodeNoError, chain);
    EXPECT_GT(inOrder.size(), 512u);
    EXPECT_EQ(judge(inOrder, a), Verdict::addresses);
    std::reverse(chain.begin(), chain.end());
    EXPECT_EQ(judge(fake::reply(q, rcodeNoError, chain), a), Verdict::noData);
}

// Size is no verdict: a reply larger than any UDP payload the query offered
// is judged on what it says.
TEST(Reply, LargeRepliesAreJudgedLikeAnyOther) {
    Asked a = ask("web.test", typeA);
    std::vector<fake::Record> many;
    for (int i = 0; i < 40; ++i) many.push_back(fake::aRecord("web.test", static_cast<uint8_t>(i)));
    Bytes big = fake::reply(a.query, rcodeNoError, many);
    EXPECT_GT(big.size(), 700u);
    EXPECT_EQ(judge(big, a), Verdict::addresses);
    fake::Query otherId = a.query;
    // Flips the lowest bit in both bytes of the ID. The records are the same as above, so the ID
    // alone turns the verdict.
    otherId.id ^= 0x0101;
    EXPECT_EQ(judge(fake::reply(otherId, rcodeNoError, many), a), Verdict::notOurs);
}

// Takes the message by value, so the caller's good reply stays as it was for the next case. at()
// throws if a patch would run past the end.
Bytes patched(Bytes message, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) message.at(at++) = b;
    return message;
}

TEST(Reply, MessagesThatAreNotOursAreIgnored) {
    Asked a = ask("web.test", typeA);
    const fake::Query& q = a.query;
    Bytes good = fake::addressReply(q);
    // The name web.test takes 10 bytes on the wire: 1 + 3, 1 + 4 and the closing zero. The answer
    // therefore starts at 26, and another name in ask() would need another sum.
    const size_t answerAt = 12 + 10 + 4;  // header, question name, type and class

    fake::Query otherId = q;
    otherId.id = 0x4321;
    fake::Query otherName = q;
    // The same length and all but the last letter alike, so comparing lengths or the first label
    // would not tell them apart.
    otherName.name = "web.tesu";
    fake::Query otherType = q;
    otherType.type = typeAaaa;

    Bytes twoQuestions = patched(good, 4, {0, 2});
    // 0x01 in place of 0x81 clears the top bit, which marks a response; the case below keeps that
    // bit and sets the opcode to 1 instead.
    Bytes notResponse = patched(good, 2, {0x01, 0x80});
    Bytes otherOpcode = patched(good, 2, {0x81 | 0x08, 0x80});
    // The two bytes before the answer are the question's class.
    Bytes otherClass = patched(good, answerAt - 2, {0, 3});
    Bytes loop = good;
    // Cuts the reply back to its header and question. The header's answer count is left alone, so
    // the record appended next is read in place of the old one; its owner is a pointer at offset
    // 26 to offset 26.
    loop.resize(answerAt);
    loop.insert(loop.end(), {0xC0, static_cast<uint8_t>(answerAt), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
    // 01 61 C0 xx: a label, then a pointer back to that label. It points
    // before itself, so only the bounds on jumps and length end it.
    Bytes labelLoop = good;
    labelLoop.resize(answerAt);
    labelLoop.insert(labelLoop.end(),
                     {1, 'a', 0xC0, static_cast<uint8_t>(answerAt), 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
    Bytes forward = good;
    forward.resize(answerAt);
    // The pointer names offset 255 in a message of 26 + 16 = 42 bytes.
    forward.insert(forward.end(), {0xC0, 0xFF, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
    Bytes lyingLength = good;
    lyingLength[lyingLength.size() - 5] = 200;  // rdlength past the end
    Bytes shortAddress = good;
    // The length is set to 3 and the last byte dropped, so the record still ends exactly with the
    // message. Just the rule that an A record holds four bytes can refuse it.
    shortAddress[shortAddress.size() - 5] = 3;
    shortAddress.pop_back();
    Bytes moreAnswersThanSent = patched(good, 6, {0, 9});
    // The top two bits of a label's first byte are 00 for a plain length and 11 for a pointer;
    // 0x40 has 01, which is neither.
    Bytes badLabel = patched(good, answerAt, {0x40});
    // The question's name starts at offset 12, right after the header, so this pointer also names
    // itself.
    Bytes compressedQuestion = patched(good, 12, {0xC0, 12});

    struct Case {
        const char* what;
        Bytes reply;
    };
    const std::vector<Case> cases{
        {"another ID", fake::addressReply(otherId)},
        {"another name", fake::addressReply(otherName)},
        {"another type", fake::addressReply(otherType)},
        {"two questions", twoQuestions},
        {"a query, not a response", notResponse},
        {"another opcode", otherOpcode},
        {"another class", otherClass},
        {"a pointer to itself", loop},
        {"a pointer back to its own label", labelLoop},
        {"a pointer past the end", forward},
        {"an rdlength past the end", lyingLength},
        {"an A record of three bytes", shortAddress},
        {"more answers than the message holds", moreAnswersThanSent},
        {"an extended label type", badLabel},
        {"a pointer in the question", compressedQuestion},
        {"nothing", {}},
        {"a header cut short", Bytes(good.begin(), good.begin() + 11)},
        {"a question cut short", Bytes(good.begin(), good.begin() + 20)},
        {"an answer cut short", Bytes(good.begin(), good.end() - 1)},
    };
    // The verdict is notOurs rather than a failure, so that a lookup can go on waiting for the
    // real reply, as the hostile UDP tests expect.
    for (const Case& c : cases) EXPECT_EQ(judge(c.reply, a), Verdict::notOurs) << c.what;
}

TEST(Reply, CompressedOwnerNames) {
    Asked a = ask("web.test", typeA);
    Bytes message = fake::reply(a.query, rcodeNoError);
    message[7] = 1;  // one answer: owner is a pointer to the question name
    // 0xC0, 12 points at the question's name, so the owner matches without being written again.
    // Type and class 1, a lifetime of 60 seconds, a length of 4 and the address follow.
    message.insert(message.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
    EXPECT_EQ(judge(message, a), Verdict::addresses);
}

}  // namespace

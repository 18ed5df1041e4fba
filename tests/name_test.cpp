// Names: which may be queried, which are address literals, and the
// candidates a lookup tries.
#include <gtest/gtest.h>

#include "resolver/config.hpp"
#include "resolver/address.hpp"
#include "resolver/name.hpp"
#include "support/names.hpp"

namespace {

using namespace resolver;

TEST(Names, Validity) {
    // The loop adds two characters a time to the first one, so the length runs 1, 3, 5 and stops
    // at exactly 253, the longest name allowed. Its labels are one letter long, so label length
    // plays no part in those cases.
    std::string longest;
    while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
    // The limits are tried from both sides: a label of 63 passes and one of 64 fails, a name of
    // 253 passes and one of 254 fails. A final dot is not counted, so longest plus a dot is valid
    // at 254 characters, yet a dot alone leaves no label and is refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {"example.test", true},
        {"example.test.", true},
        {"_srv-1.a", true},
        {"a..b", false},
        {".a", false},
        {".", false},
        {"a b", false},
        {"a/b", false},
        {std::string(63, 'a') + ".b", true},
        {std::string(64, 'a') + ".b", false},
        {longest, true},
        {longest + ".", true},
        {longest + "a", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(isValidDomainName(name), valid) << name;
}

// Every form, zones included, decided by one rule: the host name, the
// hosts file and the name servers all ask parseAddressLiteral.
TEST(Names, AddressLiterals) {
    // This machine's interfaces, as the test has them: only eth7 (index 7).
    InterfaceIndex onlyEth7 = [](const char* name) -> unsigned { return std::string_view(name) == "eth7" ? 7 : 0; };
    // The refused cases give only text and literal; family and scope are then zero and are not
    // compared.
    struct Case {
        const char* text;
        bool literal;
        int family;
        uint32_t scope;
    };
    // A zone is looked up as an interface name or taken as a number: eth7 gives 7, while 25 stands
    // as it is though the lookup knows no such interface. Zero and a number past 32 bits are
    // refused, as is a zone on an IPv4 address. An IPv4-mapped address stays AF_INET6.
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true, AF_INET, 0},
                                           {"::1", true, AF_INET6, 0},
                                           {"::ffff:192.0.2.1", true, AF_INET6, 0},
                                           {"fe80::1%eth7", true, AF_INET6, 7},
                                           {"fe80::1%25", true, AF_INET6, 25},
                                           {"fe80::1%", false},
                                           {"fe80::1%nosuchif0", false},
                                           {"fe80::1%0", false},
                                           {"fe80::1%99999999999", false},
                                           {"fe80::1%eth7%eth7", false},
                                           {"fe80::1%an-interface-name-too-long", false},
                                           {"192.0.2.1%eth7", false},
                                           {"%eth7", false},
                                           {"", false},
                                           {"localhost", false},
                                           {"1.2.3", false},
                                           {"1.2.3.4.5", false},
                                           {"256.1.1.1", false},
                                           {"::g", false}}) {
        std::optional<AddressLiteral> parsed = parseAddressLiteral(c.text, onlyEth7);
        ASSERT_EQ(parsed.has_value(), c.literal) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->family, c.family) << c.text;
        EXPECT_EQ(parsed->scope, c.scope) << c.text;
    }
    // Without a stand-in, the machine's own interfaces: every namespace has lo.
    EXPECT_TRUE(isAddressLiteral("fe80::1%lo"));
    EXPECT_FALSE(isAddressLiteral("fe80::1%nosuchif0"));
}

TEST(Names, CandidateOrder) {
    ResolvConf conf = parseResolvConf("search a.test b.test\noptions ndots:2\n", "");
    EXPECT_EQ(candidateNames("web", conf), (std::vector<std::string>{"web.a.test", "web.b.test", "web"}));
    EXPECT_EQ(candidateNames("web.x", conf), (std::vector<std::string>{"web.x.a.test", "web.x.b.test", "web.x"}));
    EXPECT_EQ(candidateNames("web.x.y", conf),
              (std::vector<std::string>{"web.x.y", "web.x.y.a.test", "web.x.y.b.test"}));
    EXPECT_EQ(candidateNames("web.", conf), (std::vector<std::string>{"web"}));

    ResolvConf plain = parseResolvConf("", "");
    EXPECT_EQ(candidateNames("web", plain), (std::vector<std::string>{"web"}));

    ResolvConf zero = parseResolvConf("search a.test\noptions ndots:0\n", "");
    EXPECT_EQ(candidateNames("web", zero), (std::vector<std::string>{"web", "web.a.test"}));

    // musl: a name with ndots dots or more is asked only as given.
    const auto below = FlavourRules::Search::belowNdotsOnly;
    EXPECT_EQ(candidateNames("web.x.y", conf, below), (std::vector<std::string>{"web.x.y"}));
    EXPECT_EQ(candidateNames("web.x", conf, below),
              (std::vector<std::string>{"web.x.a.test", "web.x.b.test", "web.x"}));
}

// The longest a lookup can take: each candidate, each round over each
// server a timeout, A and AAAA in turn with single-request.
TEST(Names, TheLongestALookupCanTake) {
    const ResolvConf pod = parseResolvConf(
        "nameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch a.svc svc cluster\noptions ndots:5 timeout:2 attempts:3\n",
        "");
    EXPECT_EQ(longestLookup("api.example.com", pod), std::chrono::seconds(4 * 3 * 2 * 2));
    EXPECT_EQ(longestLookup("api.example.com.", pod), std::chrono::seconds(3 * 2 * 2));
    const ResolvConf single = parseResolvConf("nameserver 10.0.0.1\noptions single-request\n", "");
    EXPECT_EQ(longestLookup("www.test", single), std::chrono::seconds(2 * 2 * 5));
    // Asking every server at once, a candidate has one timeout in all.
    EXPECT_EQ(longestLookup("api.example.com", pod, rulesOf(Flavour::musl)), std::chrono::seconds(4 * 2));
}

TEST(Names, OverlongCandidatesAreLeftOut) {
    std::string name(60, 'a');
    // With .short.test the name grows by 11 to 251 and fits in 253; with .much-longer-domain.test
    // it grows by 24 to 264 and is dropped without ending the list. Its three dots put the name
    // itself first.
    name += "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(57, 'd');  // 240
    ResolvConf conf = parseResolvConf("search short.test much-longer-domain.test\n", "");
    EXPECT_EQ(candidateNames(name, conf), (std::vector<std::string>{name, name + ".short.test"}));
}

// The search list has no length limit: every domain is tried, in order.
TEST(Names, EverySearchDomainIsTried) {
    std::string search = "search";
    std::vector<std::string> expected;
    for (int i = 0; i < 69; ++i) {
        search += " d" + std::to_string(i) + ".test";
        expected.push_back("www.d" + std::to_string(i) + ".test");
    }
    search += " load.test\n";
    expected.push_back("www.load.test");
    // www has no dot, below the default ndots of 1, so it follows all 70 search domains.
    expected.push_back("www");
    EXPECT_EQ(candidateNames("www", parseResolvConf(search, "")), expected);
}

}  // namespace

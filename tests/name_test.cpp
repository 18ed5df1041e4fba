// Names: which may be queried, which are address literals, and the
// candidates a lookup tries.
#include <gtest/gtest.h>

#include "resolver/config.hpp"
#include "resolver/name.hpp"
#include "support/names.hpp"

namespace {

using namespace resolver;

TEST(Names, Validity) {
    std::string longest;
    while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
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

TEST(Names, Literals) {
    for (const char* literal : {"127.0.0.1", "::1", "2001:db8::1", "fe80::1%eth0", "::ffff:192.0.2.1"})
        EXPECT_TRUE(isAddressLiteral(literal)) << literal;
    for (const char* name : {"", "localhost", "1.2.3", "1.2.3.4.5", "fe80::1%", "256.1.1.1", "::g"})
        EXPECT_FALSE(isAddressLiteral(name)) << name;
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
}

TEST(Names, OverlongCandidatesAreLeftOut) {
    std::string name(60, 'a');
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
    expected.push_back("www");
    EXPECT_EQ(candidateNames("www", parseResolvConf(search, "")), expected);
}

}  // namespace

// The io_uring transport where it differs from the epoll poller: the choice of
// transport, and replies that come faster than receive buffers are free.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <vector>

#include "fake_dns_server.hpp"
#include "lookup_rig.hpp"

namespace {

using namespace resolver;

TEST(TransportWish, ReadFromTheEnvironment) {
    struct Case {
        const char* value;
        TransportWish wish;
    };
    for (const Case& c : std::vector<Case>{{nullptr, TransportWish::automatic},
                                           {"", TransportWish::automatic},
                                           {"auto", TransportWish::automatic},
                                           {"epoll", TransportWish::epoll},
                                           {"io_uring", TransportWish::ioUring},
                                           {"IO_URING", TransportWish::unknown},
                                           {"uring", TransportWish::unknown},
                                           {"epoll ", TransportWish::unknown}})
        EXPECT_EQ(parseTransportWish(c.value), c.wish) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(chooseTransport(TransportWish::epoll).error.empty());
    EXPECT_EQ(chooseTransport(TransportWish::epoll).transport, Transport::epoll);
    EXPECT_FALSE(chooseTransport(TransportWish::unknown).error.empty());
}

TEST(RingFeatures, RefusalsReadAndNamed) {
    struct Case {
        const char* value;
        std::optional<unsigned> refused;
    };
    for (const Case& c : std::vector<Case>{{nullptr, 0u},
                                           {"", 0u},
                                           {"all", allRingFeatures},
                                           {"direct_descriptors", directDescriptors},
                                           {"skip_success,defer_taskrun", skipSuccess | deferTaskrun},
                                           {" direct_descriptors  skip_success ", directDescriptors | skipSuccess},
                                           {"direct", std::nullopt},
                                           {"all,bogus", std::nullopt},
                                           {"ALL", std::nullopt}})
        EXPECT_EQ(parseRefusedRingFeatures(c.value), c.refused) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(ringFeatureNames(allRingFeatures), "defer_taskrun direct_descriptors skip_success no_iowait");
    EXPECT_EQ(ringFeatureNames(skipSuccess | deferTaskrun), "defer_taskrun skip_success");
    EXPECT_EQ(ringFeatureNames(0), "");
    // The receive buffers of a load's rings stay the same in all; one
    // ring of many still has some.
    EXPECT_EQ(Ring::buffersFor(1), 512u);
    EXPECT_EQ(Ring::buffersFor(2), 512u);
    EXPECT_EQ(Ring::buffersFor(7), 128u);
    EXPECT_EQ(Ring::buffersFor(64), 64u);
}

// With two receive buffers and forty lookups' replies arriving together,
// most receives find no buffer free; each must wait for one and take its
// reply, not fail or lose it. So on rings with each of the newer kernel
// abilities refused, and with all of them where the kernel has them.
class RingWith : public testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Ring, RingWith,
                         testing::Values(allRingFeatures, 0u, directDescriptors, skipSuccess, deferTaskrun));

TEST_P(RingWith, RepliesBeyondTheFreeBuffersWaitForOne) {
    std::string reason;
    std::unique_ptr<Ring> ring = Ring::create(-1, reason, 2, GetParam() & ringFeaturesLeft());
    if (!ring) GTEST_SKIP() << "io_uring is not usable here: " << reason;
    EXPECT_EQ(*ring->features() & ~GetParam(), 0u) << "a ring used what it was not allowed";
    fake::Server server([](const fake::Query& q) { return fake::Response{.messages = {fake::addressReply(q)}}; });
    SystemConfig config;
    config.resolv = parseResolvConf("options timeout:2 attempts:1\n", "");
    config.resolv.servers = {loopback(server.port())};
    config.sources = {Source::dns};

    const unsigned used = *ring->features();
    Loop loop(std::move(ring));
    constexpr int lookups = 40;
    int done = 0;
    int succeeded = 0;
    for (int i = 0; i < lookups; ++i) {
        startDetached([](Loop& on, const SystemConfig& with, int& ended, int& found) -> Task<void> {
            Resolver resolver(with, on.net());
            LookupResult result = co_await resolver.lookupHost("many.test");
            if (result.ok) ++found;
            ++ended;
        }(loop, config, done, succeeded));
    }
    // Direct sockets are none of the process's descriptors.
    const auto descriptors = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto before = descriptors();
    auto most = before;
    loop.run([&] {
        most = std::max(most, descriptors());
        return done == lookups;
    });
    EXPECT_EQ(succeeded, lookups);
    EXPECT_EQ(server.queryCount(), 2u * lookups);
    if (used & directDescriptors)
        EXPECT_LT(most - before, 5) << "sockets took descriptors of the process";
    else
        EXPECT_GE(most - before, lookups / 2) << "the lookups were never in flight together";
}

}  // namespace

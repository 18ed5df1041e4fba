// The io_uring transport where it differs from the epoll poller: the choice of
// transport, and replies that come faster than receive buffers are free.
#include <gtest/gtest.h>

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

// With two receive buffers and forty lookups' replies arriving together,
// most receives find no buffer free; each must wait for one and take its
// reply, not fail or lose it.
TEST(Ring, RepliesBeyondTheFreeBuffersWaitForOne) {
    std::string reason;
    std::unique_ptr<Ring> ring = Ring::create(-1, reason, 2);
    if (!ring) GTEST_SKIP() << "io_uring is not usable here: " << reason;
    fake::Server server([](const fake::Query& q) { return fake::Response{.messages = {fake::addressReply(q)}}; });
    SystemConfig config;
    config.resolv = parseResolvConf("options timeout:2 attempts:1\n", "");
    config.resolv.servers = {loopback(server.port())};
    config.sources = {Source::dns};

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
    loop.run([&] { return done == lookups; });
    EXPECT_EQ(succeeded, lookups);
    EXPECT_EQ(server.queryCount(), 2u * lookups);
}

}  // namespace

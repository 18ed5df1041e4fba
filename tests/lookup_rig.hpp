#pragma once
// Runs lookups of the stub resolver on an event loop of the test's own, as
// one loop thread of the program would, against servers on loopback, over
// IPv4 or IPv6 as the test's family says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_dns_server.hpp"
#include "resolver/loop.hpp"
#include "resolver/poller.hpp"
#include "resolver/resolver.hpp"
#include "resolver/ring.hpp"
#include "resolver/transport.hpp"

using namespace resolver;

// Sanitizer builds run several times slower, the more so on a loaded
// machine: upper bounds on a lookup's time get this much more.
#ifdef RESOLVLOAD_SANITIZED
inline constexpr std::chrono::milliseconds slack{2000};
#else
inline constexpr std::chrono::milliseconds slack{0};
#endif

inline NameServer loopback(uint16_t port) { return *makeNameServer(fake::loopbackLiteral(), port); }

// Tests of lookups are written once and run over 127.0.0.1 and ::1.
class OverBothFamilies : public testing::TestWithParam<fake::Family> {
protected:
    void SetUp() override { fake::useFamily(GetParam()); }
    void TearDown() override { fake::useFamily(fake::Family::v4); }
};

inline std::string familyName(const testing::TestParamInfo<fake::Family>& info) {
    return info.param == fake::Family::v6 ? "Ipv6" : "Ipv4";
}

#define RUN_OVER_BOTH_FAMILIES(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, testing::Values(fake::Family::v4, fake::Family::v6), familyName)

struct Outcome {
    struct {
        bool ok = false;
        std::string error;  // the lookup's error line, when it failed
        bool nameError = false;
        int queries = 0;
        int names = 0;
    } result;
    std::chrono::milliseconds elapsed;
};

// The lookups go over the transport RESOLVLOAD_TRANSPORT names, as the
// program's would; the suite runs once for each. A transport asked for
// that cannot be had fails the test rather than test the other one.
// The ring features the environment leaves a ring (RESOLVLOAD_IO_URING_REFUSE),
// as the programs read it.
inline unsigned ringFeaturesLeft() {
    return chooseTransport(TransportWish::epoll, std::getenv("RESOLVLOAD_IO_URING_REFUSE")).ringFeatures;
}

inline std::unique_ptr<Backend> wantedBackend() {
    TransportWish wish = parseTransportWish(std::getenv("RESOLVLOAD_TRANSPORT"));
    std::string reason;
    if (wish == TransportWish::ioUring) {
        if (std::unique_ptr<Ring> ring = Ring::create(-1, reason, Ring::defaultBuffers, ringFeaturesLeft()))
            return ring;
        ADD_FAILURE() << "io_uring asked for but not usable: " << reason;
    }
    return Poller::create(-1, reason);
}

// Runs `task` on `loop` until it has ended.
inline void runToEnd(Loop& loop, Task<void> task) {
    bool done = false;
    startDetached([](Task<void> inner, bool& ended) -> Task<void> {
        co_await std::move(inner);
        ended = true;
    }(std::move(task), done));
    loop.run([&] { return done; });
}

class LookupRig {
public:
    explicit LookupRig(std::vector<uint16_t> ports, std::string resolvOptions = "options timeout:1 attempts:1\n")
        : loop(wantedBackend()) {
        config.resolv = parseResolvConf(resolvOptions, "");
        config.resolv.servers.clear();
        for (uint16_t port : ports) config.resolv.servers.push_back(loopback(port));
        config.sources = {Source::dns};
        config.readAlikeByAll();
    }

    Outcome run(std::string_view name) {
        Outcome outcome;
        auto start = std::chrono::steady_clock::now();
        runToEnd(loop, [](LookupRig& rig, std::string_view host, Outcome& out) -> Task<void> {
            Resolver resolver(rig.config, rig.loop.net(), rig.flavour);
            const LookupResult result = co_await resolver.lookupHost(host);
            out.result.ok = result.ok;
            out.result.nameError = result.nameError;
            out.result.queries = result.queries;
            out.result.names = result.names;
            if (!result.ok) out.result.error = lookupError(host, result.server, result.fault.describe());
        }(*this, name, outcome));
        outcome.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return outcome;
    }

    // Counts what the queries come to, as a loop thread of a recorded run
    // does, with the kernel's stamps for the wire time.
    void tallyInto(QueryTally& tally) {
        loop.net().setTally(&tally);
        loop.net().backend().stampDatagrams();
    }

    std::string on(uint16_t port) const { return " on " + loopback(port).text + ": "; }

    SystemConfig config;
    Loop loop;
    Flavour flavour = Flavour::glibc;
};

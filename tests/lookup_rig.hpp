#pragma once
// Runs lookups of the stub resolver on an event loop of the test's own, as
// one loop thread of the program would, against servers on loopback.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "resolver/resolver.hpp"

using namespace resolver;

inline NameServer loopback(uint16_t port) {
    NameServer server;
    makeNameServer("127.0.0.1", port, server);
    return server;
}

struct Outcome {
    LookupResult result;
    std::chrono::milliseconds elapsed;
};

class LookupRig {
public:
    explicit LookupRig(std::vector<uint16_t> ports, std::string resolvOptions = "options timeout:1 attempts:1\n") {
        config.resolv = parseResolvConf(resolvOptions, "");
        config.resolv.servers.clear();
        for (uint16_t port : ports) config.resolv.servers.push_back(loopback(port));
        config.sources = {Source::dns};
    }

    Outcome run(std::string_view name) {
        bool done = false;
        Outcome outcome;
        auto start = std::chrono::steady_clock::now();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                Resolver resolver(config, net);
                outcome.result = co_await resolver.lookupHost(name);
                done = true;
            },
            asio::detached);
        while (!done) io.run_one();
        outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return outcome;
    }

    std::string on(uint16_t port) const { return " on 127.0.0.1:" + std::to_string(port) + ": "; }

    SystemConfig config;
    asio::io_context io;
    NetContext net{io};
};


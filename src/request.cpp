#include "request.hpp"

#include <chrono>

#include "output.hpp"

resolver::Task<void> requestTask(std::string_view host, RunStats& stats, const resolver::SystemConfig& config,
                                 resolver::NetContext& net) {
    resolver::Resolver resolver(config, net);
    auto start = std::chrono::steady_clock::now();
    resolver::LookupResult result = co_await resolver.lookupHost(host);
    auto elapsed = std::chrono::steady_clock::now() - start;
    const int64_t use = latencyMillis(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    if (!result.ok) {
        result.error += '\n';
        writeAll(1, result.error);
    }
    stats.record(use, !result.ok);
}

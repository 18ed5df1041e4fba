#include "request.hpp"

#include <chrono>

#include "output.hpp"
#include "resolver/local.hpp"

resolver::Task<void> requestTask(std::string_view host, RunStats& stats, const resolver::SystemConfig& config,
                                 resolver::NetContext& net) {
    resolver::Resolver resolver(config, net);
    auto start = std::chrono::steady_clock::now();
    const resolver::LookupResult result = co_await resolver.lookupHost(host);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (result.ok) {
        stats.recordLookup(nanos, false);
        co_return;
    }
    const std::string reason = result.fault.describe();
    writeAll(1, resolver::lookupError(host, result.server, reason) + "\n");
    stats.recordLookup(nanos, true, reason, result.server ? std::string_view(result.server->text) : std::string_view());
}

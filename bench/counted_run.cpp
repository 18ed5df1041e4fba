// resolvload's run as the program makes it, with what the benchmark
// measures beside it: heap allocations per lookup in the second half of
// the run (steady state: the frame pools have grown by then), and the
// requests really in flight, the driver's exact integral of their time.
// The shipped binary has neither hook, nor this one: BENCH_LOOP_THREADS=N
// runs the load on N loop threads instead of the plan's, so that the plan
// can be measured against its alternatives. Prints one line:
//
//   LOOKUPS ALLOCATIONS_PER_LOOKUP MEAN_IN_FLIGHT
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "load/driver.hpp"
#include "load/request.hpp"
#include "plan.hpp"
#include "resolver/config.hpp"
#include "run/environment.hpp"
#include "run/process.hpp"
#include "settings.hpp"

// The replaced operators below pair malloc with free; g++ 12, inlining a
// make_unique into the same file, takes them for the built-in ones and
// warns of a mismatch there is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

int main(int argc, char** argv) {
    const Settings settings = parseSettings(argc, argv);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    const EnvironmentRead read = readRunEnvironment(std::getenv, wallClockMillis());
    if (!read.environment) {
        std::fprintf(stderr, "counted_run: %s\n", read.refusal.c_str());
        return read.status;
    }
    const RunEnvironment& environment = *read.environment;
    const int64_t slots = slotCount(settings.connections);
    std::unique_ptr<Load> load;
    if (const char* threads = std::getenv("BENCH_LOOP_THREADS"); threads && *threads) {
        LoadOptions options{slots,
                            std::max(1, std::atoi(threads)),
                            settings.limit,
                            environment.transport.transport,
                            environment.transport.ringFeatures,
                            false,
                            serverNamesOf(config)};
        load = std::make_unique<Load>(std::move(options), closedLoopOf(settings.host),
                                      [&config](const Order& order, resolver::NetContext& net, RunStats& stats) {
                                          return requestTask(order, stats, config, net);
                                      });
    } else {
        load = makeLoad(
            {settings.host, slots, settings.limit, availableCpus(environment.cpus), environment.transport, false},
            config);
    }
    long long halfAllocations = 0;
    int64_t halfLookups = 0;
    std::thread half([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.duration * 500));
        halfLookups = load->current().count;
        halfAllocations = allocations.load();
    });
    const StatsSnapshot stats = load->run(runDeadline(settings.duration));
    const long long endAllocations = allocations.load();
    half.join();
    const int64_t lookups = stats.count - halfLookups;
    std::printf(
        "%lld %.3f %.1f\n", static_cast<long long>(stats.count),
        lookups > 0 ? static_cast<double>(endAllocations - halfAllocations) / static_cast<double>(lookups) : 0.0,
        load->meanInFlight());
    std::fflush(stdout);
    _exit(0);
}

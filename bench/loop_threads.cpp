// Prints how many loop threads resolvload runs here for a name that sends
// queries, by the program's own plan and the environment as it reads it,
// so the benchmark's other clients get as many.
#include <cstdio>
#include <cstdlib>

#include "plan.hpp"
#include "run/environment.hpp"
#include "run/process.hpp"

int main() {
    const EnvironmentRead read = readRunEnvironment(std::getenv, wallClockMillis());
    if (!read.environment) {
        std::fprintf(stderr, "loop_threads: %s\n", read.refusal.c_str());
        return read.status;
    }
    std::printf("%lld\n", static_cast<long long>(loopThreads(availableCpus(read.environment->cpus), 1'000'000, true)));
    return 0;
}

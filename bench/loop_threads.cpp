// Prints how many loop threads resolvload runs here for a name that sends
// queries, by the program's own plan, so the benchmark's other clients get
// as many.
#include <cstdio>

#include "plan.hpp"

int main() {
    std::printf("%lld\n", static_cast<long long>(loopThreads(availableCpus(), 1'000'000, true)));
    return 0;
}

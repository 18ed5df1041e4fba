#include "run/facts.hpp"

#include <utility>

#include "run/process.hpp"

namespace {

RunFacts factsOfNow(Settings settings, const resolver::SystemConfig& config, int64_t startMillis) {
    RunFacts facts;
    facts.settings = std::move(settings);
    facts.config = &config;
    facts.startMillis = startMillis;
    facts.endMillis = wallClockMillis();
    return facts;
}

void describeTransport(const Load& load, RunFacts& facts) {
    facts.transport = load.transport();
    facts.transportFeatures = load.transportFeatures();
    facts.loopThreads = load.threads();
}

}  // namespace

RunFacts finalFacts(Load& load, Settings settings, const resolver::SystemConfig& config, int64_t startMillis,
                    const StatsSnapshot& stats) {
    RunFacts facts = factsOfNow(std::move(settings), config, startMillis);
    describeTransport(load, facts);
    facts.interruptedBy = load.interruptedBy();
    facts.totals = stats;
    facts.detail = load.takeDetail();
    facts.inFlightAtStop = load.inFlightAtStop();
    facts.meanInFlight = load.meanInFlight();
    facts.heldByUnfinished = load.heldByUnfinished();
    facts.loopCpuSeconds = load.loopCpuSeconds();
    facts.loopWaitSeconds = load.loopWaitSeconds();
    facts.steal = load.steal();
    return facts;
}

RunFacts factsSoFar(const Load& load, const Settings& settings, const resolver::SystemConfig& config,
                    int64_t startMillis) {
    RunFacts facts = factsOfNow(settings, config, startMillis);
    if (!load.running()) return facts;
    describeTransport(load, facts);
    facts.totals = load.current(facts.detail);
    return facts;
}

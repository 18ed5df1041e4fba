#pragma once
// The facts a record of a load's run is made of, read from the load: at
// its end, or from another thread while it runs.
#include <cstdint>

#include "load/driver.hpp"
#include "record/record.hpp"
#include "resolver/config.hpp"
#include "settings.hpp"
#include "stats.hpp"

// After `load` ran to `stats`: the whole run, asked for with `settings`
// through `config` (which must outlive the facts), its timer started at
// `startMillis`; the load's detail is moved into them.
RunFacts finalFacts(Load& load, Settings settings, const resolver::SystemConfig& config, int64_t startMillis,
                    const StatsSnapshot& stats);

// While `load` runs: the run so far, with a copy of its detail (may throw
// std::bad_alloc); only the settings and the times until every loop has
// begun.
RunFacts factsSoFar(const Load& load, const Settings& settings, const resolver::SystemConfig& config,
                    int64_t startMillis);

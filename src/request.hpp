#pragma once
#include "load/start_policy.hpp"
#include "resolver/resolver.hpp"
#include "stats.hpp"

// One request: a resolver of its own, a lookup of the name `order` asks
// for, timed from its due time, its error line written if it failed, and
// then the statistics updated. The moment the lookup returned.
resolver::Task<LoadClock::time_point> requestTask(const Order& order, RunStats& stats,
                                                  const resolver::SystemConfig& config, resolver::NetContext& net);

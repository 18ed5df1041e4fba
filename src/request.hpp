#pragma once
#include <string_view>

#include "resolver/resolver.hpp"
#include "stats.hpp"

// One request: a resolver of its own, a timed lookup of `host`, its error
// line written if it failed, and then the statistics updated.
resolver::Task<void> requestTask(std::string_view host, RunStats& stats, const resolver::SystemConfig& config,
                                 resolver::NetContext& net);

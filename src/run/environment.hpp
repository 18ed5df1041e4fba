#pragma once
// What the environment asks of a run, read once, before any load, by every
// program that runs one or runs others that do: a value that is none is
// refused with the same line and status whichever program reads it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "labels.hpp"
#include "resolver/flavour.hpp"
#include "resolver/transport.hpp"
#include "run/live_metrics.hpp"

struct RunEnvironment {
    resolver::TransportChoice transport;                   // RESOLVLOAD_TRANSPORT, RESOLVLOAD_IO_URING_REFUSE
    std::optional<int64_t> cpus;                           // RESOLVLOAD_CPUS
    Labels labels;                                         // RESOLVLOAD_LABELS
    std::string recordPath;                                // RESOLVLOAD_RECORD, "" for none
    std::optional<ListenAddress> metrics;                  // RESOLVLOAD_METRICS
    int lingerSeconds = 0;                                 // RESOLVLOAD_METRICS_LINGER
    std::optional<int64_t> startAtMillis;                  // RESOLVLOAD_START_AT's moment
    bool firstErrorLines = false;                          // RESOLVLOAD_ERROR_LINES=first
    int failedRuleStatus = 1;                              // RESOLVLOAD_FAILED_RULE_STATUS
    resolver::Flavour flavour = resolver::Flavour::glibc;  // RESOLVLOAD_RESOLVER
};

// The environment, or the line that refuses it (without the program's
// name) and the status to end with: 2 for a value that is none, as for a
// bad option; 1 for a transport that cannot be had here. `lookup` is
// getenv, or a test's table; `nowMillis`, the wall clock the start time is
// measured from. The transport asked for is probed on this kernel.
struct EnvironmentRead {
    std::optional<RunEnvironment> environment;
    std::string refusal;
    int status = 0;
};
using EnvironmentLookup = std::function<const char*(const char* name)>;
EnvironmentRead readRunEnvironment(const EnvironmentLookup& lookup, int64_t nowMillis);

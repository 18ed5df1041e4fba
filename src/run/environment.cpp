#include "run/environment.hpp"

#include <string_view>

#include "plan.hpp"
#include "start_at.hpp"

namespace {

// A variable set to "" is as one not set.
const char* valueOf(const EnvironmentLookup& lookup, const char* name) {
    const char* value = lookup(name);
    return value && *value ? value : nullptr;
}

EnvironmentRead refused(std::string line, int status = 2) { return {std::nullopt, std::move(line), status}; }

}  // namespace

EnvironmentRead readRunEnvironment(const EnvironmentLookup& lookup, int64_t nowMillis) {
    RunEnvironment e;
    e.transport = resolver::chooseTransport(resolver::parseTransportWish(lookup("RESOLVLOAD_TRANSPORT")),
                                            lookup("RESOLVLOAD_IO_URING_REFUSE"));
    // A value that is none is a usage error; a transport that cannot be
    // had here is not.
    if (!e.transport.error.empty()) return refused(e.transport.error, e.transport.misread ? 2 : 1);
    if (const char* cpus = valueOf(lookup, "RESOLVLOAD_CPUS")) {
        e.cpus = parseCpuCount(cpus);
        if (!e.cpus) return refused(cpuCountWrong);
    }
    std::string wrong;
    const char* labels = lookup("RESOLVLOAD_LABELS");
    std::optional<Labels> read = parseLabels(labels ? labels : "", wrong);
    if (!read) return refused("RESOLVLOAD_LABELS: " + wrong);
    e.labels = std::move(*read);
    if (const char* record = valueOf(lookup, "RESOLVLOAD_RECORD")) e.recordPath = record;
    if (const char* address = valueOf(lookup, metricsVariable)) {
        e.metrics = parseListenAddress(address, wrong);
        if (!e.metrics) return refused(std::string(metricsVariable) + ": " + wrong);
        if (const char* linger = valueOf(lookup, metricsLingerVariable)) {
            const std::optional<int> seconds = parseLingerSeconds(linger);
            if (!seconds)
                return refused(std::string(metricsLingerVariable) + ": \"" + linger + "\" is not 0 to 3600 seconds");
            e.lingerSeconds = *seconds;
        }
    }
    if (const char* startAt = valueOf(lookup, "RESOLVLOAD_START_AT")) {
        if (StartWait wait = startWait(startAt, nowMillis); !wait.error.empty()) return refused(std::move(wait.error));
        e.startAtMillis = parseUtcTime(startAt);
    }
    if (const char* lines = valueOf(lookup, "RESOLVLOAD_ERROR_LINES")) {
        const std::string_view asked = lines;
        if (asked != "all" && asked != "first")
            return refused(std::string("RESOLVLOAD_ERROR_LINES: \"") + lines + "\" is neither all nor first");
        e.firstErrorLines = asked == "first";
    }
    if (const char* status = valueOf(lookup, "RESOLVLOAD_FAILED_RULE_STATUS")) {
        const std::string_view asked = status;
        if (asked != "0" && asked != "1")
            return refused(std::string("RESOLVLOAD_FAILED_RULE_STATUS: \"") + status + "\" is neither 0 nor 1");
        e.failedRuleStatus = asked == "1" ? 1 : 0;
    }
    if (const char* flavour = valueOf(lookup, "RESOLVLOAD_RESOLVER")) {
        const std::optional<resolver::Flavour> asked = resolver::flavourNamed(flavour);
        if (!asked)
            return refused(std::string("RESOLVLOAD_RESOLVER: \"") + flavour + "\" is not " +
                           std::string(resolver::flavourChoices));
        e.flavour = *asked;
    }
    return {std::move(e), {}, 0};
}

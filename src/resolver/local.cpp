#include "resolver/local.hpp"

#include "quoted.hpp"
#include "resolver/name.hpp"

namespace resolver {

std::string lookupError(std::string_view host, const NameServer* server, std::string_view reason) {
    std::string text;
    // The 16 covers the 13 characters of fixed wording; quoting may lengthen the host, and the
    // string then grows.
    text.reserve(16 + host.size() + (server ? server->text.size() : 0) + reason.size());
    text += "lookup ";
    appendShown(text, host);
    if (server) {
        text += " on ";
        text += server->text;
    }
    text += ": ";
    text += reason;
    return text;
}

SourceStatus filesStatus(const SystemConfig& config, std::string_view host) {
    if (!config.hostsReadable) return SourceStatus::unavail;
    return hostsContain(config.hosts, host) ? SourceStatus::success : SourceStatus::notFound;
}

LocalOutcome resolveLocally(std::string_view host, const SystemConfig& config, Flavour flavour) {
    if (host.empty()) return {LocalOutcome::Kind::notFound};
    if (isAddressLiteral(host)) return {LocalOutcome::Kind::found};
    if (!isValidDomainName(host)) return {LocalOutcome::Kind::notFound};
    SourceStatus status = SourceStatus::notFound;
    const std::vector<SourceStep>& sources = config.sourcesOf(flavour);
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceStep& step = sources[i];
        if (step.source == Source::dns) return {LocalOutcome::Kind::needsQueries, i};
        status = filesStatus(config, host);
        if (step.after(status) == Action::returnResult) break;
    }
    return {status == SourceStatus::success ? LocalOutcome::Kind::found : LocalOutcome::Kind::notFound};
}

bool lookupSendsQueries(std::string_view host, const SystemConfig& config, Flavour flavour) {
    return resolveLocally(host, config, flavour).kind == LocalOutcome::Kind::needsQueries;
}

}  // namespace resolver

#include "resolver/resolver.hpp"

#include <array>
#include <optional>

#include "resolver/local.hpp"
#include "resolver/name.hpp"

namespace resolver {

// The sources are consulted in order; after each, its action for what it
// came to says whether the lookup ends there. The lookup's outcome is that
// of the last source consulted.
Task<LookupResult> Resolver::lookupHost(std::string_view host) {
    const LocalOutcome local = resolveLocally(host, config_);
    if (local.kind == LocalOutcome::Kind::found) co_return ended(true, nullptr, {});
    if (local.kind == LocalOutcome::Kind::notFound) co_return ended(false, nullptr, Fault{Fault::Kind::noSuchHost, 0});

    DnsResult failure;
    SourceStatus status = SourceStatus::notFound;
    for (size_t i = local.firstQuerySource; i < config_.sources.size(); ++i) {
        const SourceStep& step = config_.sources[i];
        if (step.source == Source::files) {
            status = filesStatus(config_, host);
        } else {
            const DnsResult dns = co_await lookupDns(host);
            status = dns.status;
            if (status != SourceStatus::success) failure = dns;
        }
        if (step.after(status) == Action::returnResult) break;
    }
    if (status == SourceStatus::success) co_return ended(true, nullptr, {});
    co_return ended(false, failure.server, failure.fault, failure.nameError);
}

namespace {

// The next candidate name, encoded into `name` (nothing where a search
// domain makes it no valid name); false once none is left. Not a
// coroutine, so that the candidate's text is never part of a frame.
bool nextCandidate(CandidateNames& candidates, std::optional<WireName>& name) {
    std::array<char, maxCandidateLength> text;
    const size_t length = candidates.next(text);
    if (length == 0) return false;
    name = encodeName(std::string_view(text.data(), length));
    return true;
}

}  // namespace

Task<Resolver::DnsResult> Resolver::lookupDns(std::string_view host) {
    CandidateNames candidates(host, config_.resolv);
    std::optional<WireName> name;
    DnsResult result;
    bool asGivenFailed = false;
    while (nextCandidate(candidates, name)) {
        ++names_;
        const DnsResult candidate = name ? co_await resolveCandidate(*name) : DnsResult{};
        if (candidate.status == SourceStatus::success) co_return candidate;
        // The error of the name as given wins over those of search variants;
        // otherwise the last candidate tried speaks.
        if (candidates.lastWasAsGiven()) {
            result = candidate;
            asGivenFailed = true;
        } else if (!asGivenFailed) {
            result = candidate;
        }
    }
    co_return result;
}

Task<Resolver::DnsResult> Resolver::resolveCandidate(const WireName& name) {
    QueryRecord a;
    a.type = typeA;
    QueryRecord aaaa;
    aaaa.type = typeAaaa;
    NameQueries both(a);
    if (!config_.resolv.noAaaa) both.add(aaaa);

    if (config_.resolv.singleRequest) {
        for (QueryRecord* query : both) co_await askServers(name, NameQueries(*query));
    } else {
        co_await askServers(name, both);
    }

    for (const QueryRecord* query : both)
        if (query->outcome == QueryRecord::Outcome::addresses)
            co_return DnsResult{SourceStatus::success, query->server};
    // Neither query found an address: the A query's account is the one given.
    // A name the server says does not exist is not found; no answer at all,
    // or one that is an error, leaves the source unavailable, as the
    // system's resolver reports both.
    if (a.outcome == QueryRecord::Outcome::noSuchHost)
        co_return DnsResult{SourceStatus::notFound, a.server, Fault{Fault::Kind::noSuchHost, 0}, a.nameError};
    co_return DnsResult{SourceStatus::unavail, a.server, a.lastFault};
}

Task<void> Resolver::askServers(const WireName& name, NameQueries queries) {
    const ResolvConf& conf = config_.resolv;
    const size_t serverCount = conf.servers.size();
    if (serverCount == 0) co_return;
    const size_t start = conf.rotate ? net_.nextRotation() % serverCount : 0;
    const ExchangeOptions options{std::chrono::seconds(conf.timeoutSeconds), conf.edns0, conf.useVc};
    for (int round = 0; round < conf.attempts; ++round) {
        for (size_t k = 0; k < serverCount; ++k) {
            NameQueries pending = queries.pending();
            if (pending.empty()) co_return;
            const size_t index = (start + k) % serverCount;
            queries_ += co_await exchange(net_, conf.servers[index], index, name, pending, options);
        }
    }
}

}  // namespace resolver

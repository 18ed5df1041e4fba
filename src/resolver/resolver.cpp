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
    const LocalOutcome local = resolveLocally(host, config_, rules_.flavour);
    if (local.kind == LocalOutcome::Kind::found) co_return ended(true, nullptr, {});
    if (local.kind == LocalOutcome::Kind::notFound) co_return ended(false, nullptr, Fault{Fault::Kind::noSuchHost, 0});

    DnsResult failure;
    SourceStatus status = SourceStatus::notFound;
    const std::vector<SourceStep>& sources = config_.sourcesOf(rules_.flavour);
    for (size_t i = local.firstQuerySource; i < sources.size(); ++i) {
        const SourceStep& step = sources[i];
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
    CandidateNames candidates(host, resolv_, rules_.search);
    std::optional<WireName> name;
    DnsResult result;
    bool asGivenFailed = false;
    while (nextCandidate(candidates, name)) {
        ++names_;
        const DnsResult candidate = name ? co_await resolveCandidate(*name) : DnsResult{};
        if (candidate.status == SourceStatus::success) co_return candidate;
        const bool missing = candidate.status == SourceStatus::notFound && candidate.nameError;
        if (rules_.walkEnds == FlavourRules::WalkEnds::atAnyButNxdomain && !missing) co_return candidate;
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
    if (!resolv_.noAaaa) both.add(aaaa);

    if (rules_.asking == FlavourRules::Asking::allAtOnce) {
        queries_ += co_await exchangeWithAll(net_, resolv_, name, both, resolv_.edns0 || rules_.alwaysEdns0,
                                             rules_.truncatedOverTcp);
    } else if (resolv_.singleRequest) {
        for (QueryRecord* query : both) co_await askServers(name, NameQueries(*query));
    } else if (rules_.pair == FlavourRules::Pair::ownSockets && both.size() == 2) {
        co_await askEachAlone(name, a, aaaa);
    } else {
        co_await askServers(name, both);
    }
    co_return judgeCandidate(both);
}

Resolver::DnsResult Resolver::judgeCandidate(const NameQueries& queries) const {
    const QueryRecord& a = **queries.begin();
    if (rules_.judging == FlavourRules::Judging::allMustAnswer) {
        for (const QueryRecord* query : queries) {
            if (query->outcome == QueryRecord::Outcome::pending)
                return DnsResult{SourceStatus::unavail, query->server, query->lastFault};
            if (query->outcome == QueryRecord::Outcome::noSuchHost && query->nameError)
                return DnsResult{SourceStatus::notFound, query->server, Fault{Fault::Kind::noSuchHost, 0}, true};
        }
    }
    for (const QueryRecord* query : queries)
        if (query->outcome == QueryRecord::Outcome::addresses) return DnsResult{SourceStatus::success, query->server};
    // Neither query found an address: the A query's account is the one given.
    // A name the server says does not exist is not found; no answer at all,
    // or one that is an error, leaves the source unavailable, as the
    // system's resolver reports both.
    if (a.outcome == QueryRecord::Outcome::noSuchHost)
        return DnsResult{SourceStatus::notFound, a.server, Fault{Fault::Kind::noSuchHost, 0}, a.nameError};
    return DnsResult{SourceStatus::unavail, a.server, a.lastFault};
}

// The A and AAAA queries each on exchanges of their own, side by side:
// each moves from server to server at its own pace.
Task<void> Resolver::askEachAlone(const WireName& name, QueryRecord& a, QueryRecord& aaaa) {
    std::array<Task<void>, 2> both{askServers(name, NameQueries(a)), askServers(name, NameQueries(aaaa))};
    co_await together(both);
}

Task<void> Resolver::askServers(const WireName& name, NameQueries queries) {
    const ResolvConf& conf = resolv_;
    const size_t serverCount = conf.servers.size();
    if (serverCount == 0) co_return;
    const size_t start = conf.rotate ? net_.nextRotation() % serverCount : 0;
    const ExchangeOptions options{std::chrono::seconds(conf.timeoutSeconds), conf.edns0 || rules_.alwaysEdns0,
                                  conf.useVc};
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

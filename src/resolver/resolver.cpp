#include "resolver/resolver.hpp"

#include <array>
#include <optional>

#include "resolver/local.hpp"
#include "resolver/name.hpp"

namespace resolver {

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

// The sources are consulted in order; after each, its action for what it
// came to says whether the lookup ends there. The lookup's outcome is that
// of the last source consulted. DNS as a source asks every candidate name
// in turn. The whole walk, down to the exchanges with the servers, runs in
// this one frame: what it decides on the way is in plain functions, so
// that a lookup in flight holds one frame of its own and its queries'.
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
            CandidateNames candidates(host, resolv_, rules_.search);
            std::optional<WireName> name;
            Walk walk;
            while (nextCandidate(candidates, name)) {
                ++names_;
                // A candidate that is no valid name is not found.
                if (!name) {
                    if (walkEndsWith(walk, DnsResult{}, candidates.lastWasAsGiven())) break;
                    continue;
                }
                QueryRecord a;
                a.type = typeA;
                QueryRecord aaaa;
                aaaa.type = typeAaaa;
                NameQueries both(a);
                if (!resolv_.noAaaa) both.add(aaaa);
                if (rules_.asking == FlavourRules::Asking::allAtOnce) {
                    queries_ += co_await exchangeWithAll(net_, resolv_, *name, both, edns0(), rules_.truncatedOverTcp);
                } else if (resolv_.singleRequest) {
                    for (QueryRecord* query : both) co_await askAlone(*name, *query);
                } else if (rules_.pair == FlavourRules::Pair::ownSockets && both.size() == 2) {
                    std::array<Task<void>, 2> each{askAlone(*name, a), askAlone(*name, aaaa)};
                    co_await together(each);
                } else {
                    queries_ += co_await askInTurn(net_, resolv_, *name, both, edns0());
                }
                if (walkEndsWith(walk, judgeCandidate(both), candidates.lastWasAsGiven())) break;
            }
            status = walk.result.status;
            if (status != SourceStatus::success) failure = walk.result;
        }
        if (step.after(status) == Action::returnResult) break;
    }
    if (status == SourceStatus::success) co_return ended(true, nullptr, {});
    co_return ended(false, failure.server, failure.fault, failure.nameError);
}

// A success ends the walk, and with Go's rule any answer but NXDOMAIN.
// Otherwise the error of the name as given wins over those of search
// variants, and the last candidate tried speaks.
bool Resolver::walkEndsWith(Walk& walk, const DnsResult& candidate, bool asGiven) const {
    const bool missing = candidate.status == SourceStatus::notFound && candidate.nameError;
    if (candidate.status == SourceStatus::success ||
        (rules_.walkEnds == FlavourRules::WalkEnds::atAnyButNxdomain && !missing)) {
        walk.result = candidate;
        return true;
    }
    if (asGiven) {
        walk.result = candidate;
        walk.asGivenFailed = true;
    } else if (!walk.asGivenFailed) {
        walk.result = candidate;
    }
    return false;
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

// One query asked on exchanges of its own: with single-request, the A
// and then the AAAA query; with Go's rule, both side by side, each moving
// from server to server at its own pace.
Task<void> Resolver::askAlone(const WireName& name, QueryRecord& query) {
    queries_ += co_await askInTurn(net_, resolv_, name, NameQueries(query), edns0());
}

}  // namespace resolver

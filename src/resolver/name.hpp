#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "resolver/config.hpp"
#include "resolver/flavour.hpp"

namespace resolver {

inline constexpr size_t maxNameLength = 253;       // without the trailing dot
inline constexpr size_t maxCandidateLength = 254;  // with the trailing dot
inline constexpr size_t maxLabelLength = 63;
inline constexpr size_t maxWireNameSize = 255;  // length-prefixed labels and the root

// True for an IPv4 literal, or an IPv6 literal with an optional %zone
// (the one rule of parseAddressLiteral).
bool isAddressLiteral(std::string_view name);

// True if `name` may be sent as a query: at most 253 characters (254 with a
// trailing dot), labels of 1 to 63 letters, digits, '-' or '_'.
bool isValidDomainName(std::string_view name);

// The DNS names a lookup of `name` tries, in order, each without the
// trailing dot. A name with a trailing dot is tried only as it is; one with
// at least `ndots` dots is tried as given first, then with each search
// domain; one with fewer the other way round (Search::belowNdotsOnly: one
// with at least ndots only as given). Candidates over 254 characters are
// left out. Walked one at a time, so a search list of any
// length costs nothing beyond the list itself.
class CandidateNames {
public:
    CandidateNames(std::string_view name, const ResolvConf& conf,
                   FlavourRules::Search search = FlavourRules::Search::bothWays);

    // Writes the next candidate into `out` and returns its length; 0 once
    // every candidate has been written.
    size_t next(std::array<char, maxCandidateLength>& out);
    // True if the candidate last written is the name as given, not a
    // search variant.
    bool lastWasAsGiven() const { return lastWasAsGiven_; }

private:
    bool fits(size_t domainLength) const { return name_.size() + 1 + domainLength + 1 <= maxCandidateLength; }

    std::string_view name_;
    const std::vector<std::string>& search_;
    bool asGivenFirst_;
    bool onlyAsGiven_;
    bool asGivenDone_;       // the name as given was written, or does not fit
    size_t nextSearch_ = 0;  // the search domain to try next
    bool lastWasAsGiven_ = false;
};

// Pure: the longest a lookup of `name` can take under `conf` made as
// `rules` say, its last reply the last instant of its last exchange:
// every candidate, each of its rounds over every server a timeout, the A
// and AAAA queries one after the other with single-request; asking all at
// once, a timeout a candidate. (A truncated reply's TCP exchange may add a
// timeout of its own; a lookup whose server answered has rarely waited
// that long.)
std::chrono::seconds longestLookup(std::string_view name, const ResolvConf& conf,
                                   const FlavourRules& rules = rulesOf(Flavour::glibc));

}  // namespace resolver

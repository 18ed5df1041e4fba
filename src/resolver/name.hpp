#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/config.hpp"

namespace resolver {

inline constexpr size_t maxNameLength = 253;       // without the trailing dot
inline constexpr size_t maxCandidateLength = 254;  // with the trailing dot

// True for an IPv4 literal, or an IPv6 literal with an optional %zone.
bool isAddressLiteral(std::string_view name);

// True if `name` may be sent as a query: at most 253 characters (254 with a
// trailing dot), labels of 1 to 63 letters, digits, '-' or '_'.
bool isValidDomainName(std::string_view name);

// The DNS names a lookup of `name` tries, in order, each without the
// trailing dot. A name with a trailing dot is tried only as it is; one with
// at least `ndots` dots is tried as given first, then with each search
// domain; one with fewer the other way round. Candidates over 254
// characters are left out.
class CandidateNames {
public:
    CandidateNames(std::string_view name, const ResolvConf& conf);

    size_t count() const { return count_; }
    // Writes candidate `index` into `out`; returns its length.
    size_t write(size_t index, std::array<char, maxCandidateLength>& out) const;
    // True if candidate `index` is the name as given, not a search variant.
    bool isAsGiven(size_t index) const;

private:
    std::string_view name_;
    const std::vector<std::string>* search_;
    bool asGivenFirst_;
    bool onlyAsGiven_;
    size_t count_ = 0;
    // Which of the search domains fit; at most 64 are considered.
    std::array<uint16_t, 65> kept_{};
    size_t keptCount_ = 0;
    bool asGivenFits_;
};

// All candidate names in order, for callers that do not mind allocating.
std::vector<std::string> candidateNames(std::string_view name, const ResolvConf& conf);

}  // namespace resolver

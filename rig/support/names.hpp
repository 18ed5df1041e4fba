#pragma once
// Every candidate name of a lookup at once, for tests and fuzzers that do
// not mind allocating.
#include <string>
#include <string_view>
#include <vector>

#include "resolver/name.hpp"

inline std::vector<std::string> candidateNames(
    std::string_view name, const resolver::ResolvConf& conf,
    resolver::FlavourRules::Search search = resolver::FlavourRules::Search::bothWays) {
    resolver::CandidateNames candidates(name, conf, search);
    std::vector<std::string> out;
    std::array<char, resolver::maxCandidateLength> buffer;
    while (size_t length = candidates.next(buffer)) out.emplace_back(buffer.data(), length);
    return out;
}

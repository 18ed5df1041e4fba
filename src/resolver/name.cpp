#include "resolver/name.hpp"

#include "resolver/address.hpp"

#include <algorithm>
#include <cstddef>

namespace resolver {

bool isAddressLiteral(std::string_view name) { return parseAddressLiteral(name).has_value(); }

bool isValidDomainName(std::string_view name) {
    // Only one dot goes: "a.." still ends in an empty label and is refused, and "." becomes empty.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > maxNameLength) return false;
    size_t labelLength = 0;
    for (char c : name) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
            continue;
        }
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++labelLength > maxLabelLength) return false;
    }
    return labelLength > 0;
}

CandidateNames::CandidateNames(std::string_view name, const ResolvConf& conf, FlavourRules::Search search)
    : name_(name), search_(conf.search) {
    onlyAsGiven_ = !name_.empty() && name_.back() == '.';
    if (onlyAsGiven_) name_.remove_suffix(1);
    asGivenDone_ = name_.size() + 1 > maxCandidateLength;
    size_t dots = static_cast<size_t>(std::count(name_.begin(), name_.end(), '.'));
    asGivenFirst_ = onlyAsGiven_ || dots >= static_cast<size_t>(conf.ndots);
    if (asGivenFirst_ && search == FlavourRules::Search::belowNdotsOnly) onlyAsGiven_ = true;
}

size_t CandidateNames::next(std::array<char, maxCandidateLength>& out) {
    lastWasAsGiven_ = false;
    const bool searchDone = onlyAsGiven_ || nextSearch_ >= search_.size();
    if (!asGivenDone_ && (asGivenFirst_ || searchDone)) {
        asGivenDone_ = true;
        lastWasAsGiven_ = true;
        std::copy(name_.begin(), name_.end(), out.begin());
        return name_.size();
    }
    if (onlyAsGiven_) return 0;
    // If every domain left is too long, the loop runs out and next() calls itself once; searchDone
    // is then true, so a name as given still due is written.
    while (nextSearch_ < search_.size()) {
        const std::string& domain = search_[nextSearch_++];
        if (!fits(domain.size())) continue;
        auto at = std::copy(name_.begin(), name_.end(), out.begin());
        *at++ = '.';
        std::copy(domain.begin(), domain.end(), at);
        return name_.size() + 1 + domain.size();
    }
    // The search list is done: the name as given comes last, if it is still due.
    if (!asGivenDone_) return next(out);
    return 0;
}

std::chrono::seconds longestLookup(std::string_view name, const ResolvConf& conf, const FlavourRules& rules) {
    CandidateNames candidates(name, conf, rules.search);
    std::array<char, maxCandidateLength> text;
    int64_t count = 0;
    while (candidates.next(text) > 0) ++count;
    if (rules.asking == FlavourRules::Asking::allAtOnce) return std::chrono::seconds(count * conf.timeoutSeconds);
    const int64_t queriesInTurn = conf.singleRequest && !conf.noAaaa ? 2 : 1;
    const auto servers = static_cast<int64_t>(conf.servers.size());
    return std::chrono::seconds(count * queriesInTurn * conf.attempts * servers * conf.timeoutSeconds);
}

}  // namespace resolver

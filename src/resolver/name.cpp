#include "resolver/name.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

namespace resolver {

bool isAddressLiteral(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    char text[128];
    std::copy(name.begin(), name.end(), text);
    text[name.size()] = '\0';
    in6_addr scratch;
    if (inet_pton(AF_INET, text, &scratch) == 1) return true;
    if (char* percent = std::find(text, text + name.size(), '%'); percent != text + name.size()) {
        if (percent + 1 == text + name.size()) return false;  // "%" without a zone
        *percent = '\0';
    }
    return inet_pton(AF_INET6, text, &scratch) == 1;
}

bool isValidDomainName(std::string_view name) {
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
        if (!allowed || ++labelLength > 63) return false;
    }
    return labelLength > 0;
}

CandidateNames::CandidateNames(std::string_view name, const ResolvConf& conf) : name_(name), search_(&conf.search) {
    onlyAsGiven_ = !name_.empty() && name_.back() == '.';
    if (onlyAsGiven_) name_.remove_suffix(1);
    asGivenFits_ = name_.size() + 1 <= maxCandidateLength;
    size_t dots = static_cast<size_t>(std::count(name_.begin(), name_.end(), '.'));
    asGivenFirst_ = dots >= static_cast<size_t>(conf.ndots);
    if (!onlyAsGiven_) {
        for (size_t i = 0; i < conf.search.size() && keptCount_ < kept_.size(); ++i)
            if (name_.size() + 1 + conf.search[i].size() + 1 <= maxCandidateLength)
                kept_[keptCount_++] = static_cast<uint16_t>(i);
    }
    count_ = keptCount_ + (asGivenFits_ ? 1 : 0);
}

bool CandidateNames::isAsGiven(size_t index) const {
    if (!asGivenFits_) return false;
    return asGivenFirst_ || onlyAsGiven_ ? index == 0 : index == keptCount_;
}

size_t CandidateNames::write(size_t index, std::array<char, maxCandidateLength>& out) const {
    auto put = [&](std::string_view s) {
        std::copy(s.begin(), s.end(), out.begin());
        return s.size();
    };
    if (isAsGiven(index)) return put(name_);
    size_t searchIndex = index;
    if (asGivenFits_ && (asGivenFirst_ || onlyAsGiven_)) --searchIndex;
    const std::string& domain = (*search_)[kept_[searchIndex]];
    size_t length = put(name_);
    out[length++] = '.';
    std::copy(domain.begin(), domain.end(), out.begin() + static_cast<std::ptrdiff_t>(length));
    return length + domain.size();
}

std::vector<std::string> candidateNames(std::string_view name, const ResolvConf& conf) {
    CandidateNames candidates(name, conf);
    std::vector<std::string> out;
    std::array<char, maxCandidateLength> buffer;
    for (size_t i = 0; i < candidates.count(); ++i) out.emplace_back(buffer.data(), candidates.write(i, buffer));
    return out;
}

}  // namespace resolver

#include "scenario/name_mix.hpp"

#include <algorithm>
#include <numeric>

namespace scenario {

// Thirteen digits hold any 64-bit value, as 36^13 exceeds 2^64, so distinct values give distinct
// labels; small ones keep leading zeros.
std::string randomLabel(uint64_t value) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string label(13, '0');
    for (size_t i = label.size(); i-- > 0; value /= 36) label[i] = digits[value % 36];
    return label;
}

NameMix::NameMix(const std::vector<NameEntry>& entries, uint64_t seed, uint32_t stream)
    : entries_(entries),
      current_(entries.size(), 0.0),
      state_(mixBits(seed) ^ mixBits(stream + 0x51ed270b27a3f3a5ULL)),
      labelBase_(static_cast<uint64_t>(stream) << 40),
      seedMix_(mixBits(seed ^ 0x2545f4914f6cdd1dULL)) {
    for (const NameEntry& entry : entries) total_ += entry.weight;
}

// Each entry gains its weight; the one with the most credit is taken and
// pays the total back.
int32_t NameMix::nextEntry() {
    size_t best = 0;
    for (size_t i = 0; i < current_.size(); ++i) {
        current_[i] += entries_[i].weight;
        // Ties go to the earlier entry. Weights 2 and 1 give first, second, first, after which all
        // credits are back at 0.
        if (current_[i] > current_[best]) best = i;
    }
    current_[best] -= total_;
    return static_cast<int32_t>(best);
}

size_t NameMix::pickFrom(const NameEntry& entry) {
    const uint64_t bits = draw();
    const std::vector<double>& cumulative = entry.fileCumulative;
    if (cumulative.empty()) return static_cast<size_t>(bits % entry.fileNames.size());
    const double at = static_cast<double>(bits >> 11) * 0x1.0p-53 * cumulative.back();
    const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), at);
    return std::min(static_cast<size_t>(found - cumulative.begin()), cumulative.size() - 1);
}

void NameMix::fill(Order& order) {
    const int32_t index = nextEntry();
    const NameEntry& entry = entries_[static_cast<size_t>(index)];
    order.entry = index;
    order.expect = entry.expect;
    if (entry.resolver) order.flavour = *entry.resolver;
    switch (entry.kind) {
        case NameEntry::Kind::name: order.kept = entry.text; break;
        case NameEntry::Kind::file: order.kept = entry.fileNames[pickFrom(entry)]; break;
        case NameEntry::Kind::pattern:
            order.made = entry.patternParts.front();
            for (size_t i = 1; i < entry.patternParts.size(); ++i) {
                order.made += randomLabel(mixBits((labelBase_ | labelsMade_++) ^ seedMix_));
                order.made += entry.patternParts[i];
            }
            break;
    }
}

}  // namespace scenario

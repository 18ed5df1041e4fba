#pragma once
// Which name each lookup of a scenario resolves. Entries are taken by
// smooth weighted round robin, so that over any stretch of lookups each
// entry's count is within one of its weight's share; a file's names and
// the labels of patterns come from a generator seeded by the run's seed
// and the loop thread's number, so that a seed repeats a run's sequence.
#include <cstdint>
#include <string>
#include <vector>

#include "load/start_policy.hpp"
#include "scenario/scenario.hpp"

namespace scenario {

// splitmix64's step: a bijection of 64 bits, so distinct inputs give
// distinct outputs.
constexpr uint64_t mixBits(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Pure: a label made of `value` in base 36, 13 letters and digits.
std::string randomLabel(uint64_t value);

class NameMix {
public:
    // `entries` outlives the mix; `stream` tells the loop threads apart.
    NameMix(const std::vector<NameEntry>& entries, uint64_t seed, uint32_t stream);
    // Fills the order's name and entry: the next entry's name.
    void fill(Order& order);

private:
    int32_t nextEntry();
    uint64_t draw() { return mixBits(state_++); }
    size_t pickFrom(const NameEntry& entry);

    const std::vector<NameEntry>& entries_;
    std::vector<double> current_;  // each entry's credit in the round robin
    double total_ = 0;
    uint64_t state_;
    // Labels are distinct within a run: the thread in the top bits, a count
    // below, mixed by a bijection and the seed.
    uint64_t labelBase_;
    uint64_t labelsMade_ = 0;
    uint64_t seedMix_;
};

}  // namespace scenario

#pragma once
// Sums that refuse to wrap: counts read from another program's output are
// added only where they still fit.
#include <cstdint>

// Adds `value` to `into`; false, leaving `into` as it was, where the sum
// would not fit 64 bits.
[[nodiscard]] inline bool addChecked(int64_t& into, int64_t value) {
    int64_t sum = 0;
    if (__builtin_add_overflow(into, value, &sum)) return false;
    into = sum;
    return true;
}

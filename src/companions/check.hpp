#pragma once
// resolvload-merge --check: a service-level rule over the merged run, such
// as "count>0,errors<=0.1%,p99<=50ms,client-bound=no". Clauses are joined
// by commas and all must hold. Metrics: count, errors (a number, or a
// share of count with %), p50, p90, p99, p99.9, p99.99 and max (with ms or
// us; these need run records), and client-bound (yes or no; records).
// Comparisons: <, <=, >, >=, =.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "histogram.hpp"

namespace companions {

struct CheckFacts {
    int64_t count = 0;
    int64_t errors = 0;
    const LatencyHistogram* latency = nullptr;  // when every input was a record
    std::optional<bool> clientBound;            // likewise
};

struct CheckOutcome {
    enum class Kind { held, failed, invalid } kind = Kind::held;
    std::string clause;  // the first that failed, or could not be read
    std::string why;     // for failed: the value found; for invalid: what is wrong
};

// Pure.
CheckOutcome evaluateCheck(std::string_view rule, const CheckFacts& facts);

}  // namespace companions

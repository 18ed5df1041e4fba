// resolvload-merge --check: any rule is held, failed (naming the clause)
// or invalid (naming what is wrong), over a run with and without records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companions/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view rule(reinterpret_cast<const char*>(data), size);
    static const LatencyHistogram latency = [] {
        LatencyHistogram h;
        for (int64_t micros : {90, 1500, 48000, 51000}) h.record(micros);
        return h;
    }();
    for (const companions::CheckFacts& facts :
         {companions::CheckFacts{4, 1, &latency, false, companions::CheckFacts::Schedule{1, 5, 1, 0, 3.5, 1}},
          companions::CheckFacts{0, 0, nullptr, std::nullopt, std::nullopt}}) {
        const companions::CheckOutcome outcome = companions::evaluateCheck(rule, facts);
        if (outcome.kind != companions::CheckOutcome::Kind::held && outcome.why.empty()) std::abort();
    }
    return 0;
}

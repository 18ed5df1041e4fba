// A scenario file and a file of names: any text is a scenario within the
// limits or refused with a line and what is wrong, and every schedule a
// scenario that reads makes is one of finite, rising due times.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario/schedule.hpp"
#include "scenario/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    scenario::NameEntry names;
    if (!scenario::parseNameList(text, names, error) && error.empty()) std::abort();
    const std::optional<scenario::Scenario> s = scenario::parseScenario(text, error);
    if (!s) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (s->names.empty() || s->stages.empty() || s->length() > scenario::maxLengthSeconds) std::abort();
    for (const scenario::Phase& phase : scenario::phasesOf(*s, 1000)) {
        if (phase.kind != scenario::Stage::Kind::rate) continue;
        const int64_t count = scenario::dueCount(phase);
        // The first, the middle and the last of each burst: enough to see a
        // schedule that goes back or beyond its burst.
        double before = -1;
        for (int64_t j : {int64_t{0}, int64_t{1}, count / 2, count - 1}) {
            if (j < 0 || j >= count) continue;
            const double t = scenario::dueOffset(phase, j);
            if (!std::isfinite(t) || t < before || t > phase.length * (1 + 1e-9)) std::abort();
            before = t;
        }
    }
    return 0;
}

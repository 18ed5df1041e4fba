// nsswitch.conf parsing: every source named costs at least its three
// letters, so a text can never yield more steps than that allows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resolver/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<resolver::SourceStep> steps = resolver::parseNsswitch(text);
    bool defaults = steps == std::vector<resolver::SourceStep>{resolver::Source::files, resolver::Source::dns};
    if (!defaults && steps.size() > size / 3) std::abort();
    return 0;
}

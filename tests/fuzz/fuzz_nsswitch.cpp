// nsswitch.conf parsing: at most one of each source.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resolver/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<resolver::Source> sources = resolver::parseNsswitch(text);
    if (sources.size() > 2 || (sources.size() == 2 && sources[0] == sources[1])) std::abort();
    return 0;
}

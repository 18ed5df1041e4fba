// Hosts file parsing: every name kept is lower case, without a trailing dot.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "resolver/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    resolver::HostsTable hosts = resolver::parseHosts(text);
    for (const std::string& name : hosts) {
        if (name.empty() || name.back() == '.') std::abort();
        for (char c : name)
            if (c >= 'A' && c <= 'Z') std::abort();
    }
    return 0;
}

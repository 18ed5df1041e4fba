// resolv.conf parsing, and the candidate names that follow from it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resolver/config.hpp"
#include "resolver/name.hpp"
#include "support/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace resolver;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ResolvConf conf = parseResolvConf(text, "node.cluster.test");
    // Even an empty or unreadable text must leave a server to ask, so zero servers is as much a
    // failure as too many.
    if (conf.servers.empty() || conf.servers.size() > maxNameServers) std::abort();
    if (conf.ndots < 0 || conf.ndots > maxNdots || conf.timeoutSeconds < 1 || conf.timeoutSeconds > 30 ||
        conf.attempts < 1 || conf.attempts > 5)
        std::abort();
    // The names have no dot, some dots, a closing dot and many dots, so they fall on different
    // sides of most ndots values.
    for (std::string_view name : {"www", "www.load.test", "www.load.test.", "a.b.c.d.e.f"}) {
        // One byte beyond the text is counted for each candidate, so a candidate of exactly
        // maxCandidateLength characters already aborts.
        for (const std::string& candidate : candidateNames(name, conf))
            if (candidate.size() + 1 > maxCandidateLength) std::abort();
    }
    return 0;
}

#include "resolver/net.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace resolver {

uint16_t NetContext::randomId() {
    if (idsLeft_ == 0) {
        size_t filled = 0;
        auto* bytes = reinterpret_cast<uint8_t*>(ids_.data());
        while (filled < sizeof ids_) {
            ssize_t n = getrandom(bytes + filled, sizeof ids_ - filled, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            filled += static_cast<size_t>(n);
        }
        idsLeft_ = filled / sizeof(uint16_t);
        if (idsLeft_ == 0) {
            // Without the random source there is nothing to make IDs from
            // that an off-path forger could not guess; this is not expected
            // on any kernel that runs this program.
            std::abort();
        }
    }
    return ids_[--idsLeft_];
}

}  // namespace resolver

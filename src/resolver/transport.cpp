#include "resolver/transport.hpp"

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "resolver/poller.hpp"
#include "resolver/ring.hpp"

namespace resolver {

TransportWish parseTransportWish(const char* value) {
    if (!value) return TransportWish::automatic;
    std::string_view text(value);
    if (text.empty() || text == "auto") return TransportWish::automatic;
    if (text == "epoll") return TransportWish::epoll;
    if (text == "io_uring") return TransportWish::ioUring;
    return TransportWish::unknown;
}

namespace {

// Why no ring can be used here, or nothing when one can.
std::optional<std::string> ringUnusable() {
    std::string reason;
    if (Ring::create(-1, reason)) return std::nullopt;
    return reason;
}

}  // namespace

TransportChoice chooseTransport(TransportWish wish) {
    if (!parseRefusedRingFeatures(std::getenv("RESOLVLOAD_IO_URING_REFUSE"))) {
        std::string error = "RESOLVLOAD_IO_URING_REFUSE must name all or some of ";
        error.append(ringFeatureNames(allRingFeatures)).append(", separated by commas or spaces");
        return {Transport::epoll, std::move(error), true};
    }
    switch (wish) {
        case TransportWish::epoll: return {Transport::epoll, {}};
        case TransportWish::unknown:
            return {Transport::epoll, "RESOLVLOAD_TRANSPORT must be auto, epoll or io_uring", true};
        case TransportWish::automatic:
        case TransportWish::ioUring: break;
    }
    std::optional<std::string> unusable = ringUnusable();
    if (!unusable) return {Transport::ioUring, {}};
    if (wish == TransportWish::ioUring) return {Transport::epoll, "io_uring cannot be used here: " + *unusable};
    return {Transport::epoll, {}};
}

std::unique_ptr<Backend> makeBackend(Transport transport, int wakeFd, std::string& reason, int64_t loops) {
    try {
        if (transport == Transport::ioUring)
            if (std::unique_ptr<Ring> ring = Ring::create(wakeFd, reason, Ring::buffersFor(loops))) return ring;
        return Poller::create(wakeFd, reason);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";  // short enough to need no memory of its own
        return nullptr;
    }
}

}  // namespace resolver

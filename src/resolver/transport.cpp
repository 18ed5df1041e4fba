#include "resolver/transport.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "list_text.hpp"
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

struct FeatureName {
    RingFeature feature;
    std::string_view name;
};
constexpr std::array<FeatureName, 4> featureNames{{{deferTaskrun, "defer_taskrun"},
                                                   {directDescriptors, "direct_descriptors"},
                                                   {skipSuccess, "skip_success"},
                                                   {noIowait, "no_iowait"}}};

// Why no ring can be used here, or nothing when one can.
std::optional<std::string> ringUnusable(unsigned features) {
    std::string reason;
    if (Ring::create(-1, reason, Ring::defaultBuffers, features)) return std::nullopt;
    return reason;
}

}  // namespace

std::string ringFeatureNames(unsigned features) {
    std::string names;
    for (const FeatureName& f : featureNames)
        if (features & f.feature) names.append(names.empty() ? "" : " ").append(f.name);
    return names;
}

std::optional<unsigned> parseRefusedRingFeatures(const char* value) {
    unsigned refused = 0;
    for (const std::string_view word : listPieces(value ? value : "", ", ")) {
        if (word.empty()) continue;
        if (word == "all") {
            refused = allRingFeatures;
            continue;
        }
        const auto* named = std::find_if(featureNames.begin(), featureNames.end(),
                                         [word](const FeatureName& f) { return f.name == word; });
        if (named == featureNames.end()) return std::nullopt;
        refused |= named->feature;
    }
    return refused;
}

TransportChoice chooseTransport(TransportWish wish, const char* refusedText) {
    const std::optional<unsigned> refused = parseRefusedRingFeatures(refusedText);
    if (!refused) {
        std::string error = "RESOLVLOAD_IO_URING_REFUSE must name all or some of ";
        error.append(ringFeatureNames(allRingFeatures)).append(", separated by commas or spaces");
        return {Transport::epoll, allRingFeatures, std::move(error), true};
    }
    const unsigned features = allRingFeatures & ~*refused;
    switch (wish) {
        case TransportWish::epoll: return {Transport::epoll, features, {}};
        case TransportWish::unknown:
            return {Transport::epoll, features, "RESOLVLOAD_TRANSPORT must be auto, epoll or io_uring", true};
        case TransportWish::automatic:
        case TransportWish::ioUring: break;
    }
    std::optional<std::string> unusable = ringUnusable(features);
    if (!unusable) return {Transport::ioUring, features, {}};
    if (wish == TransportWish::ioUring)
        return {Transport::epoll, features, "io_uring cannot be used here: " + *unusable};
    return {Transport::epoll, features, {}};
}

std::unique_ptr<Backend> makeBackend(Transport transport, unsigned ringFeatures, int wakeFd, std::string& reason,
                                     int64_t loops) {
    try {
        if (transport == Transport::ioUring)
            if (std::unique_ptr<Ring> ring = Ring::create(wakeFd, reason, Ring::buffersFor(loops), ringFeatures))
                return ring;
        return Poller::create(wakeFd, reason);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";  // short enough to need no memory of its own
        return nullptr;
    }
}

}  // namespace resolver

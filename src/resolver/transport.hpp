#pragma once
// Which transport the exchanges of a run use: an io_uring ring per loop
// thread where the kernel allows one, else an epoll poller per thread. Chosen
// once, before the run, by setting up a ring and asking something of it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "resolver/backend.hpp"

namespace resolver {

enum class Transport : uint8_t { epoll, ioUring };

// The record's names of `features`, in the order above, separated by
// spaces: "defer_taskrun direct_descriptors skip_success no_iowait".
std::string ringFeatureNames(unsigned features);
// Those a value of RESOLVLOAD_IO_URING_REFUSE names: names as above
// separated by commas or spaces, or "all"; unset or empty refuses none.
// Nothing when a name is none of them.
std::optional<unsigned> parseRefusedRingFeatures(const char* value);

// What RESOLVLOAD_TRANSPORT asks for: "epoll" or "io_uring" forces one;
// unset, empty or "auto" leaves the choice to the probe. Anything else is
// not a transport.
enum class TransportWish : uint8_t { automatic, epoll, ioUring, unknown };
TransportWish parseTransportWish(const char* value);

struct TransportChoice {
    Transport transport = Transport::epoll;
    unsigned ringFeatures = allRingFeatures;  // what rings may use of theirs
    std::string error;                        // not empty when the wish cannot be met
    bool misread = false;                     // and then because a value of the environment is none
};
// The transport RESOLVLOAD_TRANSPORT asks for (`wish`), with the ring
// features RESOLVLOAD_IO_URING_REFUSE refuses (`refused`, its value or
// null): a value that names no ring feature is an error of the choice.
TransportChoice chooseTransport(TransportWish wish, const char* refused = nullptr);

// The calling thread's backend for `transport`: a ring, or where one cannot
// be had here after all, the epoll poller; nothing (with the reason) when
// neither can. `ringFeatures`, those a ring may use; `wakeFd` as for either
// (-1: none); `loops`, the loop threads that each have one.
std::unique_ptr<Backend> makeBackend(Transport transport, unsigned ringFeatures, int wakeFd, std::string& reason,
                                     int64_t loops = 1);

}  // namespace resolver

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "resolver/name.hpp"

namespace resolver {

inline constexpr uint16_t typeA = 1;
inline constexpr uint16_t typeCname = 5;
inline constexpr uint16_t typeAaaa = 28;
inline constexpr uint16_t typeOpt = 41;
inline constexpr uint16_t classIn = 1;

// The header's flags and codes (RFC 1035, 4.1.1).
inline constexpr uint16_t flagResponse = 0x8000;            // QR
inline constexpr uint16_t flagTruncated = 0x0200;           // TC
inline constexpr uint16_t flagRecursionDesired = 0x0100;    // RD
inline constexpr uint16_t flagRecursionAvailable = 0x0080;  // RA
inline constexpr unsigned opcodeShift = 11;
inline constexpr uint16_t opcodeMask = 0xF;  // after the shift; 0 is a standard query
inline constexpr uint16_t rcodeMask = 0xF;
inline constexpr uint8_t rcodeNoError = 0;
inline constexpr uint8_t rcodeNameError = 3;  // NXDOMAIN

inline constexpr size_t headerSize = 12;
inline constexpr uint16_t ednsPayloadSize = 1232;
// The largest DNS message there is (its length must fit TCP's two-byte
// prefix); no datagram carries more.
inline constexpr size_t maxUdpMessageSize = 65535;
// Aliases followed within one answer section before giving up, when the
// chain is not written in order (in order, any length is followed).
inline constexpr size_t maxChainLength = 16;

// Header, the longest name in wire form, type and class, an OPT record.
inline constexpr size_t maxQuerySize = headerSize + maxWireNameSize + 4 + 11;

// A name in wire form, uncompressed: length-prefixed labels and the root.
// Its size is at most maxWireNameSize; kept small, as a lookup's frame
// holds one.
struct WireName {
    std::array<uint8_t, maxWireNameSize> bytes;
    uint16_t size = 0;
};

// `name` (no trailing dot) in wire form; nullopt if it has an empty or
// overlong label or does not fit maxWireNameSize bytes.
std::optional<WireName> encodeName(std::string_view name);

// Writes a recursive query into `out` and returns its length.
size_t buildQuery(std::span<uint8_t, maxQuerySize> out, uint16_t id, const WireName& name, uint16_t type, bool edns0);

// What a message received for a query means for that query.
enum class Verdict {
    notOurs,      // not a well-formed response to this query: ignore it, keep waiting
    addresses,    // NOERROR with at least one record of the asked type
    noSuchHost,   // NXDOMAIN: the name does not exist
    noData,       // NOERROR without a record of the asked type
    misbehaving,  // SERVFAIL, REFUSED or another code
    truncated,    // TC set: ask again over TCP
};

// Judges `reply` against the query it may answer: ID `id`, question `name`
// (compared without regard to ASCII case), `type`, class IN. The reply is
// untrusted: every length and compression pointer is checked against its
// bounds.
Verdict judgeReply(std::span<const uint8_t> reply, uint16_t id, const WireName& name, uint16_t type);

}  // namespace resolver

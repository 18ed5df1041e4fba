#pragma once
// DNS message helpers only the tests and the fuzzers need: more response
// codes, a query built from a name in text, and a reply judged against the
// bytes of the query as sent.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "resolver/message.hpp"

namespace resolver {

inline constexpr uint8_t rcodeServerFailure = 2;
inline constexpr uint8_t rcodeNotImplemented = 4;
inline constexpr uint8_t rcodeRefused = 5;

inline uint16_t messageId(std::span<const uint8_t> message) {
    return message.size() < 2 ? 0 : static_cast<uint16_t>(message[0] << 8 | message[1]);
}

// A query for `name` in text; 0 if the name cannot be encoded.
inline size_t buildQuery(std::span<uint8_t, maxQuerySize> out, uint16_t id, std::string_view name, uint16_t type,
                         bool edns0) {
    std::optional<WireName> wire = encodeName(name);
    return wire ? buildQuery(out, id, *wire, type, edns0) : 0;
}

// Judges `reply` against a query this program built: its question is
// uncompressed, right after the header.
inline Verdict judgeReply(std::span<const uint8_t> reply, std::span<const uint8_t> query) {
    WireName asked;
    size_t at = headerSize;
    while (at < query.size() && query[at] != 0 && at + 1 + query[at] < query.size()) at += 1 + query[at];
    if (at + 5 > query.size() || query[at] != 0 || at + 1 - headerSize > asked.bytes.size()) return Verdict::notOurs;
    asked.size = at + 1 - headerSize;
    for (size_t i = 0; i < asked.size; ++i) asked.bytes[i] = query[headerSize + i];
    const uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
    return judgeReply(reply, messageId(query), asked, type);
}

}  // namespace resolver

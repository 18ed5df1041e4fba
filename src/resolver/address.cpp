/*
 * Parses a numeric IPv4 or IPv6 address without any name lookup, and turns the zone of an IPv6
 * address into a scope ID. Text that is no such literal gives nullopt.
 */
#include "resolver/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace resolver {
namespace {

// The longest IPv6 literal is 45 characters; a zone may add an interface
// name of at most IF_NAMESIZE - 1.
constexpr size_t maxLiteralLength = 45 + 1 + IF_NAMESIZE;

std::optional<uint32_t> zoneScope(std::string_view zone, InterfaceIndex interfaceIndex) {
    if (zone.empty()) return std::nullopt;
    uint32_t scope = 0;
    auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    // A zone counts as a number only if all of it was read: "12" is scope 12, while "12ab" is
    // tried as an interface name.
    if (error == std::errc{} && end == zone.data() + zone.size())
        return scope == 0 ? std::nullopt : std::optional(scope);
    if (zone.size() >= IF_NAMESIZE) return std::nullopt;
    std::array<char, IF_NAMESIZE> name{};
    std::copy(zone.begin(), zone.end(), name.begin());
    scope = (interfaceIndex ? interfaceIndex : if_nametoindex)(name.data());
    return scope == 0 ? std::nullopt : std::optional(scope);
}

}  // namespace

std::optional<AddressLiteral> parseAddressLiteral(std::string_view text, InterfaceIndex interfaceIndex) {
    if (text.empty() || text.size() > maxLiteralLength) return std::nullopt;
    // inet_pton needs a terminated string; the zeroed array, one longer than the longest text,
    // provides it.
    std::array<char, maxLiteralLength + 1> bytes{};
    const size_t percent = std::min(text.find('%'), text.size());
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(percent), bytes.begin());
    AddressLiteral out;
    if (percent == text.size() && inet_pton(AF_INET, bytes.data(), &out.v4) == 1) return out;
    if (inet_pton(AF_INET6, bytes.data(), &out.v6) != 1) return std::nullopt;
    out.family = AF_INET6;
    if (percent < text.size()) {
        std::optional<uint32_t> scope = zoneScope(text.substr(percent + 1), interfaceIndex);
        if (!scope) return std::nullopt;
        out.scope = *scope;
    }
    return out;
}

}  // namespace resolver

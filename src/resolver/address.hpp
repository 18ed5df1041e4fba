#pragma once
// What an address literal is, in one place for the host name, the hosts
// file and the name servers: an IPv4 address in dotted decimal, or an IPv6
// address, which may carry a zone after '%'. A zone is a non-zero decimal
// scope ID or the name of an interface this machine has; "fe80::1%" and
// "fe80::1%nosuchif0" are no literal.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace resolver {

struct AddressLiteral {
    int family = AF_INET;  // AF_INET or AF_INET6
    in_addr v4{};
    in6_addr v6{};
    uint32_t scope = 0;  // the zone's interface index, 0 without one
};

// How an interface name becomes its index (0: no such interface);
// if_nametoindex unless a test says otherwise.
using InterfaceIndex = unsigned (*)(const char* name);

std::optional<AddressLiteral> parseAddressLiteral(std::string_view text, InterfaceIndex interfaceIndex = nullptr);

}  // namespace resolver

/*
 * Words a fault for error texts and adds up query counts for a run record. Tallies merge from the
 * bottom up: each server's counters first, then the histogram of wire times, and the first sum
 * that does not fit ends the merge with false.
 */
#include "resolver/query.hpp"

#include <cstring>

#include "checked.hpp"
#include "resolver/ascii.hpp"

namespace resolver {

std::string Fault::describe() const {
    auto text = [](int error) {
        std::string s = std::strerror(error);
        if (!s.empty()) s[0] = lowerAscii(s[0]);
        return s;
    };
    switch (kind) {
        case Kind::none: return "no error";
        case Kind::noSuchHost: return "no such host";
        case Kind::timeout: return "i/o timeout";
        case Kind::misbehaving: return "server misbehaving";
        case Kind::closed: return "unexpected EOF";
        case Kind::socketOpen: return "socket: " + text(error);
        case Kind::system: return text(error);
    }
    // Each enumerator returns above, so only a value outside them gets here.
    return "unknown error";
}

bool ServerTally::merge(const ServerTally& other) {
    // Summed in a copy, so a failure at the last counter leaves this tally untouched.
    ServerTally sum = *this;
    for (size_t i = 0; i < repliesByRcode.size(); ++i)
        if (!addChecked(sum.repliesByRcode[i], other.repliesByRcode[i])) return false;
    if (!addChecked(sum.udpQueries, other.udpQueries) || !addChecked(sum.tcpQueries, other.tcpQueries) ||
        !addChecked(sum.timeouts, other.timeouts) || !addChecked(sum.truncatedToTcp, other.truncatedToTcp) ||
        !addChecked(sum.ignored, other.ignored))
        return false;
    *this = sum;
    return true;
}

bool QueryTally::merge(const QueryTally& other) {
    // Servers pair by index, so both tallies must follow the same server order. If server 2 fails,
    // 0 and 1 stay merged.
    for (size_t i = 0; i < servers.size(); ++i)
        if (!servers[i].merge(other.servers[i])) return false;
    return wireMicros.merge(other.wireMicros);
}

}  // namespace resolver

#include "resolver/query.hpp"

#include <cstring>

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
    return "unknown error";
}

void ServerTally::merge(const ServerTally& other) {
    udpQueries += other.udpQueries;
    tcpQueries += other.tcpQueries;
    for (size_t i = 0; i < repliesByRcode.size(); ++i) repliesByRcode[i] += other.repliesByRcode[i];
    timeouts += other.timeouts;
    truncatedToTcp += other.truncatedToTcp;
    ignored += other.ignored;
}

void QueryTally::merge(const QueryTally& other) {
    for (size_t i = 0; i < servers.size(); ++i) servers[i].merge(other.servers[i]);
    wireMicros.merge(other.wireMicros);
}

}  // namespace resolver

#pragma once
// What a lookup comes to before it sends any query, and the wording of its
// error line: pure, so the companions decide with the program's own rule
// whether a name sends queries without linking the event loop.
#include <cstddef>
#include <string>
#include <string_view>

#include "resolver/config.hpp"

namespace resolver {

// What a lookup comes to before any query: found (a literal address, or the
// hosts file answered and its action ended the lookup), not found (an
// empty or invalid name, or the hosts file's action ended it), or needing
// queries from the source at `firstQuerySource` on.
struct LocalOutcome {
    enum class Kind { found, notFound, needsQueries } kind;
    size_t firstQuerySource = 0;
};

// The hosts file as a source: a missing or unreadable file is
// unavailable, not empty.
SourceStatus filesStatus(const SystemConfig& config, std::string_view host);

// Pure: the first steps of every lookup of `host`, decided once for both
// the lookup and the choice of how many threads a run gets.
// The sources are those `flavour` reads.
LocalOutcome resolveLocally(std::string_view host, const SystemConfig& config, Flavour flavour = Flavour::glibc);

// True if a lookup of `host` as `flavour` makes it would send queries.
bool lookupSendsQueries(std::string_view host, const SystemConfig& config, Flavour flavour = Flavour::glibc);

// "lookup " + host + (" on " + server) + ": " + reason, the host quoted
// where it holds what cannot be printed (see appendShown()).
std::string lookupError(std::string_view host, const NameServer* server, std::string_view reason);

}  // namespace resolver

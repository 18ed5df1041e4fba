#pragma once
// The ways of resolving a name that resolvload can make its lookups in:
// glibc's getaddrinfo (the default), musl's, and the resolver Go programs
// built without cgo carry. A flavour is one value, FlavourRules, which
// the lookup is given; each flavour's value, with why it is so, is in
// flavour.cpp, and the one mechanism only musl needs, every server asked
// at once, in exchange_all.cpp.
#include <optional>
#include <span>
#include <string_view>

#include "resolver/config.hpp"

namespace resolver {

struct FlavourRules {
    // How the servers are asked for one candidate name.
    enum class Asking : uint8_t {
        // Each in turn, from the first (or the next, with rotate), an
        // exchange of `timeout` each, round after round (`attempts`).
        inTurn,
        // Every query to every server at once, asked again every
        // timeout/attempts to all, the candidate's whole budget `timeout`;
        // the first usable reply to a query wins, SERVFAIL is asked again
        // at once a few times, other error codes are ignored (musl).
        allAtOnce,
    };
    // How a candidate's A and AAAA queries travel, where asked in turn.
    enum class Pair : uint8_t {
        oneSocket,   // together on one socket a server, moving on together
        ownSockets,  // each its own exchanges, side by side, moving on alone
    };
    // How a candidate's outcome comes from its queries'.
    enum class Judging : uint8_t {
        // Addresses from either are enough; else the A query's account.
        eitherAnswers,
        // In query order: one without a usable reply fails the candidate,
        // one NXDOMAIN makes it missing; else addresses or no data.
        allMustAnswer,
    };
    // Which candidates the search list makes.
    enum class Search : uint8_t {
        // The name as given first with ndots dots or more, else last.
        bothWays,
        // With ndots dots or more only the name as given; else the
        // search domains, then the name as given.
        belowNdotsOnly,
    };
    // When the walk over the candidates ends short of its last.
    enum class WalkEnds : uint8_t {
        atAddresses,       // only addresses end it
        atAnyButNxdomain,  // any outcome but NXDOMAIN ends it: no data, a failure
    };

    Flavour flavour;
    std::string_view name;
    Asking asking;
    Pair pair;
    Judging judging;
    Search search;
    WalkEnds walkEnds;
    // Every query carries an EDNS0 record offering 1232 bytes, whatever
    // the options say.
    bool alwaysEdns0;
    // A truncated reply is asked again over TCP; else (musl before 1.2.4)
    // it is taken as it is, as far as it goes.
    bool truncatedOverTcp;
    ConfigReading reads;
};

const FlavourRules& rulesOf(Flavour flavour);

// "glibc", "musl", "go".
std::string_view flavourName(Flavour flavour);
std::optional<Flavour> flavourNamed(std::string_view name);
// "glibc, musl, musl-1.2.3 or go", for the line that refuses another name.
inline constexpr std::string_view flavourChoices = "glibc, musl, musl-1.2.3 or go";

// The system's configuration as every flavour reads it (config.hpp's
// loadSystemConfig with the flavours' readings).
SystemConfig loadSystemConfig(const ConfigPaths& paths = {});

}  // namespace resolver

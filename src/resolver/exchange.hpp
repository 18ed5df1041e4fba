#pragma once
// The exchanges of a lookup's queries with its name servers, over UDP and,
// where a reply comes truncated, TCP.

#include "resolver/config.hpp"
#include "resolver/message.hpp"
#include "resolver/net.hpp"
#include "resolver/query.hpp"
#include "resolver/task.hpp"

namespace resolver {

// Every query in `queries` (all for the same name) asked of `conf`'s
// servers one after another, from the first (with rotate, from the next
// in the thread's rotation), for `conf.attempts` rounds, until each has an
// outcome. Each exchange with a server goes over a fresh connected UDP
// socket shared by the queries still pending, and over TCP for a query
// whose reply came truncated (or for all, with use-vc). Each query ends
// answered (outcome set) or still pending with lastFault set. The number
// of query messages sent; with the thread's tally, what they came to is
// counted under each server's index there.
Task<int> askInTurn(NetContext& net, const ResolvConf& conf, const WireName& name, NameQueries queries, bool edns0);

// Every query in `queries` (all for the same name) to every server of
// `conf` at once, and again to all every timeout/attempts, until each has
// a usable reply or `timeout` has passed since the start; the first
// usable reply to a query wins. A SERVFAIL is asked again at once of the
// server that sent it, twice the queries' number of times a round; other
// error codes are ignored until the time is up. A truncated reply is
// asked again over TCP of the server that sent it, and one that fails
// there leaves its query failed; without `truncatedOverTcp`, it is taken
// as it is. Each query ends answered (outcome set)
// or still pending with lastFault set; the number of query messages sent.
// Each server has a socket of its own.
Task<int> exchangeWithAll(NetContext& net, const ResolvConf& conf, const WireName& name, NameQueries queries,
                          bool edns0, bool truncatedOverTcp);

}  // namespace resolver

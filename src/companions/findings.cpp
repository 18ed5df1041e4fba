/*
 * Looks through one run's record for known patterns of DNS trouble and words what it finds as a
 * title, the measured facts and a usual cause. findFindings parses the stored resolver settings
 * once, then takes the record through a row of detectors that append to one shared vector or leave
 * it as it was. They do not read one another's findings, so their order decides nothing but the
 * order of the output. findingLines and findingsJson turn the finished vector into text or JSON.
 */
#include "companions/findings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "quoted.hpp"
#include "record/fields.hpp"

namespace companions {
namespace {

using json = nlohmann::json;

// An empty whole gives 0, so a detector that asks for at least 1 % stays silent when nothing was
// counted, with no division by zero.
double percentOf(int64_t part, int64_t whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// What a finding reads of the resolver's configuration, as the record
// keeps it; the resolver's defaults where runs differ or none was kept.
struct ResolverFacts {
    int timeoutSeconds = 5;
    int attempts = 2;
    int ndots = 1;
    bool noAaaa = false;
    std::vector<std::string> search;
    // Kept at 1 or more, even where the configuration lists no server, because it is multiplied by
    // the attempts and compared with 2 further down.
    size_t servers = 1;
    bool known = false;  // false: the runs' settings differ, or none were kept
};

ResolverFacts resolverFacts(const std::string& text) {
    ResolverFacts facts;
    // With exceptions turned off, text that is not JSON, an empty one included, parses to a
    // discarded value. That is no object, so the defaults are returned with `known` still false.
    const json config = json::parse(text, nullptr, false);
    if (!config.is_object()) return facts;
    facts.known = true;
    auto integer = [&](const char* key, int& into) {
        // A key that is absent or of another type leaves the default in place, so a partly kept
        // configuration is still used and still counts as known.
        if (config.contains(key) && config[key].is_number_integer()) into = config[key].get<int>();
    };
    integer("timeout_s", facts.timeoutSeconds);
    integer("attempts", facts.attempts);
    integer("ndots", facts.ndots);
    if (config.contains("no_aaaa") && config["no_aaaa"].is_boolean()) facts.noAaaa = config["no_aaaa"].get<bool>();
    if (config.contains("search") && config["search"].is_array())
        for (const json& domain : config["search"])
            if (domain.is_string()) facts.search.push_back(domain.get<std::string>());
    if (config.contains("servers") && config["servers"].is_array())
        facts.servers = std::max<size_t>(config["servers"].size(), 1);
    return facts;
}

// The index is the number a lookup used and the entry is how many lookups used it: counts of {0,
// 3, 1} give (3 × 1 + 1 × 2) / 4 = 1.25.
double meanOf(const SmallCounts& small) {
    int64_t lookups = 0, sum = 0;
    for (size_t i = 0; i < small.counts.size(); ++i) {
        lookups += small.counts[i];
        sum += static_cast<int64_t>(i) * small.counts[i];
    }
    return lookups > 0 ? static_cast<double>(sum) / static_cast<double>(lookups) : 0;
}

// The lookups that took a timeout of `seconds`, or one of its first
// `multiples` multiples, and a little more, by multiple.
std::vector<int64_t> atTimeouts(const LatencyHistogram& all, int seconds, int64_t multiples) {
    const int64_t timeoutMicros = int64_t{seconds} * 1'000'000;
    // How far past the timeout a lookup may end and still count. A quarter of a 1 s timeout is
    // already 250 ms, so for whole seconds the window is 250 ms.
    const int64_t window = std::min<int64_t>(timeoutMicros / 4, 250'000);
    std::vector<int64_t> byMultiple(static_cast<size_t>(multiples), 0);
    for (const auto& [lowest, count] : all.buckets()) {
        // A bucket may begin a little under the timeout it holds.
        const int64_t k = LatencyHistogram::highestOf(LatencyHistogram::indexOf(lowest)) / timeoutMicros;
        // Skips buckets below the first multiple, beyond the last, or too far past their own. At a
        // 5 s timeout, a bucket beginning at 5.3 s has k = 1 but lies 300 ms over, outside the
        // window. A bucket that begins under its multiple has a negative distance and passes.
        if (k < 1 || k > multiples || lowest - k * timeoutMicros >= window) continue;
        byMultiple[static_cast<size_t>(k - 1)] += count;
    }
    return byMultiple;
}

int64_t sumOf(const std::vector<int64_t>& counts) {
    int64_t sum = 0;
    for (int64_t count : counts) sum += count;
    return sum;
}

// Lookups that took the resolver's timeout, or a multiple of it, and a
// little more: each of their first queries (or first servers) went
// unanswered before another answered, or none did. Where the runs'
// settings differ (a fleet of nodes configured apart), the timeout of 1 to
// 5 s that most lookups took is taken.
void timeouts(const RecordContent& r, const ResolverFacts& resolver, std::vector<Finding>& out) {
    // The timeout is a divisor in atTimeouts, so zero must not get that far.
    if (resolver.timeoutSeconds <= 0) return;
    int seconds = resolver.timeoutSeconds;
    // Servers are asked in turn in each attempt, so a lookup can wait out one timeout per server
    // and attempt: 2 attempts at 3 servers make 6 multiples, 5 to 30 s at a 5 s timeout. The
    // bounds keep at least one multiple and at most eight.
    int64_t multiples = std::clamp<int64_t>(int64_t{resolver.attempts} * static_cast<int64_t>(resolver.servers), 1, 8);
    std::vector<int64_t> byMultiple = atTimeouts(r.detail.all, seconds, multiples);
    // Without known settings, timeouts of 1 to 5 s are tried over four multiples. The first
    // candidate replaces the guess made from the defaults; a later one must hold strictly more
    // lookups, so a tie stays with the shorter timeout. Lookups near 5.1 s are past the four
    // multiples of 1 s and outside the windows of 2, 3 and 4 s, so they select 5 s.
    if (!resolver.known) {
        multiples = 4;
        for (int candidate = 1; candidate <= 5; ++candidate)
            if (std::vector<int64_t> found = atTimeouts(r.detail.all, candidate, multiples);
                candidate == 1 || sumOf(found) > sumOf(byMultiple)) {
                byMultiple = std::move(found);
                seconds = candidate;
            }
    }
    const int64_t total = sumOf(byMultiple);
    // Ten, however many lookups there were: one node of a fleet whose first
    // server is gone is a small share of the fleet's lookups.
    if (total < 10) return;
    // Multiples nobody took are left out: counts of {7, 0, 4} at 5 s read "5 s: 7, 15 s: 4".
    std::string spread;
    for (size_t k = 0; k < byMultiple.size(); ++k)
        if (byMultiple[k] > 0)
            spread +=
                fmt::format("{}{} s: {}", spread.empty() ? "" : ", ", static_cast<int>(k + 1) * seconds, byMultiple[k]);
    std::string unanswered;
    for (const auto& [server, tally] : r.detail.queriesByServer)
        if (tally.timeouts > 0)
            unanswered += fmt::format("{}{} {} of {}", unanswered.empty() ? "" : ", ", server, tally.timeouts,
                                      tally.udpQueries + tally.tcpQueries);
    out.push_back({"timeouts", "lookups at the resolver's timeout",
                   fmt::format("{} lookups ({:.3g} %) took the timeout of {} s{} or a multiple ({}){}{}", total,
                               percentOf(total, r.detail.all.count()), seconds,
                               resolver.known ? "" : " (the runs' settings differ: the timeout most took)", spread,
                               unanswered.empty() ? "" : "; queries left unanswered: " + unanswered,
                               r.clientBound() ? "; the client was the bottleneck, so its own delay in reading "
                                                 "replies may have outlasted the timeout"
                                               : ""),
                   "a query that went unanswered and was sent again: packet loss, such as conntrack races on the "
                   "A and AAAA pair sent together from one socket, a per-interface packet-rate limit, or a server's "
                   "full socket receive buffer (its kernel's receive-buffer errors count them)"});
}

// UDP replies that came back truncated, each asked again over TCP: a
// connection's handshake more, and its own slot in the server's TCP
// limits. The lookups' latency is shown beside the share, as the record
// keeps no distribution of those lookups alone.
void tcpFallback(const RecordContent& r, std::vector<Finding>& out) {
    int64_t udp = 0, truncated = 0, tcp = 0;
    for (const auto& [server, tally] : r.detail.queriesByServer) {
        udp += tally.udpQueries;
        truncated += tally.truncatedToTcp;
        tcp += tally.tcpQueries;
    }
    // Both limits must be met: 10 truncated of 2000 are enough in number but just 0.5 %, and 2 of
    // 20 are 10 % but too few. The share is of UDP queries, as truncation leads to TCP and does
    // not happen there.
    if (truncated < 10 || percentOf(truncated, udp) < 1) return;
    const LatencyHistogram& all = r.detail.all;
    out.push_back(
        {"tcp-fallback", "replies truncated and asked again over TCP",
         fmt::format("{} of {} UDP queries ({:.3g} %) came back truncated and were asked again over TCP "
                     "({} TCP queries); the lookups' p50 {}, p90 {}, p99 {}",
                     truncated, udp, percentOf(truncated, udp), tcp, LatencyHistogram::shown(all.percentile(0.5)),
                     LatencyHistogram::shown(all.percentile(0.9)), LatencyHistogram::shown(all.percentile(0.99))),
         "an answer larger than the UDP size the query offered (512 bytes without EDNS0: many addresses, "
         "long CNAME chains, DNSSEC records), or a server that truncates on purpose to make clients prove "
         "their address; options edns0 offers more, and a smaller answer needs no TCP"});
}

// musl's lookups sent each query to every nameserver at once: with two or
// three nameservers, that many times the queries a lookup whose first
// server answers costs glibc or Go.
void everyServer(const RecordContent& r, const ResolverFacts& resolver, std::vector<Finding>& out) {
    // Settings that are not known leave `servers` at 1, so this stays silent rather than guess how
    // many nameservers were asked.
    if ((r.resolverName != "musl" && r.resolverName != "musl-1.2.3") || resolver.servers < 2) return;
    if (r.detail.all.count() < 10) return;
    out.push_back({"every-server", fmt::format("musl lookups asked all {} nameservers", resolver.servers),
                   fmt::format("{:.2f} queries a lookup, {} × what glibc or Go send while the first nameserver "
                               "answers: each query went to every nameserver at once",
                               meanOf(r.detail.queriesPerLookup), resolver.servers),
                   "musl's resolver asks every nameserver of resolv.conf at once and takes the first reply; each "
                   "nameserver line multiplies the queries the cluster DNS sees (one nameserver, such as a "
                   "node-local cache, does not)"});
}

// Lookups that tried more than one candidate name: the search list walked.
void searchList(const RecordContent& r, const ResolverFacts& resolver, std::vector<Finding>& out) {
    int64_t lookups = 0, walked = 0;
    // The index is the number of names a lookup tried, so entries from 2 up are those that went
    // past their first name: counts of {0, 90, 10} give 10 walked of 100.
    for (size_t i = 0; i < r.detail.namesPerLookup.counts.size(); ++i) {
        lookups += r.detail.namesPerLookup.counts[i];
        if (i > 1) walked += r.detail.namesPerLookup.counts[i];
    }
    if (walked == 0 || percentOf(walked, lookups) < 1) return;
    std::string host = r.host;
    const bool rooted = !host.empty() && host.back() == '.';
    if (rooted) host.pop_back();
    const auto dots = std::count(host.begin(), host.end(), '.');
    std::string domains;
    for (const std::string& domain : resolver.search) domains += (domains.empty() ? "" : " ") + domain;
    std::string facts = fmt::format(
        "{} of {} lookups ({:.3g} %) tried more than one name: {:.2f} names and {:.2f} "
        "queries a lookup",
        walked, lookups, percentOf(walked, lookups), meanOf(r.detail.namesPerLookup),
        meanOf(r.detail.queriesPerLookup));
    // The advice to add a trailing dot needs a host name to show, and makes no sense for one that
    // already ends in a dot, which the resolver asks as it stands.
    if (!r.host.empty() && !rooted)
        facts +=
            fmt::format("; {} has {} dot{}, {} ndots:{}{}; \"{}.\" would send {} for one name", host, dots,
                        dots == 1 ? "" : "s", dots < resolver.ndots ? "fewer than" : "not fewer than", resolver.ndots,
                        domains.empty() ? "" : ", so the search list (" + domains + ") comes first", host,
                        resolver.noAaaa ? "1 query" : "2 queries");
    out.push_back({"search-list", "lookups that walked the search list", facts,
                   "a name with fewer dots than ndots (ndots:5 in a Kubernetes pod) is tried under each search domain "
                   "first; every miss costs a round trip, and a trailing dot asks the name alone"});
}

// Lookups whose answer was that the name has no address.
void negativeAnswers(const RecordContent& r, std::vector<Finding>& out) {
    // The key is the exact reason text kept in the record; if the wording changes where failures
    // are counted, this lookup finds nothing and the finding disappears without an error.
    const auto found = r.detail.failuresByReason.find("no such host");
    if (found == r.detail.failuresByReason.end() || found->second == 0) return;
    const int64_t lookups = r.totals.count;
    if (percentOf(found->second, lookups) < 1) return;
    int64_t nxdomain = 0;
    // Rcode 3 is NXDOMAIN. These are replies, not lookups, and may well outnumber the failed
    // lookups: one lookup can collect such a reply for each search domain and for each of its A
    // and AAAA queries.
    for (const auto& [server, tally] : r.detail.queriesByServer) nxdomain += tally.repliesByRcode[3];
    out.push_back({"negative-answers", "negative answers",
                   fmt::format("{} of {} lookups ({:.3g} %) ended in \"no such host\"; {} NXDOMAIN replies",
                               found->second, lookups, percentOf(found->second, lookups), nxdomain),
                   "a name that does not exist, or one asked under search domains where it does not; a cache keeps "
                   "a negative answer only for its zone's SOA minimum, so such names reach the servers more often"});
}

int64_t repliesOf(const resolver::ServerTally& tally) {
    int64_t replies = 0;
    for (int64_t count : tally.repliesByRcode) replies += count;
    return replies;
}

// Servers that answered REFUSED or SERVFAIL to a share of their queries.
void serverRcodes(const RecordContent& r, std::vector<Finding>& out) {
    // An rcode's number, which also indexes repliesByRcode and rcodeNames, with the cause to print
    // for it. Code 5 is REFUSED and code 2 is SERVFAIL.
    struct Rcode {
        size_t code;
        const char* cause;
    };
    static constexpr Rcode watched[] = {
        {5,
         "a forwarder at its cap on concurrent queries (dnsmasq's dns-forward-max, a forward "
         "plugin's max_concurrent), or an access list that leaves this client out"},
        {2, "the server's own upstream did not answer it in time, or an answer failed validation"}};
    // One finding for each rcode, with the servers concerned joined in its facts, so two servers
    // that refuse queries share a single entry.
    for (const Rcode& rcode : watched) {
        std::string facts;
        for (const auto& [server, tally] : r.detail.queriesByServer) {
            const int64_t replies = repliesOf(tally), count = tally.repliesByRcode[rcode.code];
            // The share is of the replies a server sent, so its unanswered queries do not thin it
            // out. There is no least number here: a single SERVFAIL among 100 replies is reported.
            if (count > 0 && percentOf(count, replies) >= 1)
                facts += fmt::format("{}{} answered {} to {} of {} replies ({:.3g} %)", facts.empty() ? "" : "; ",
                                     server, record::rcodeNames[rcode.code], count, replies, percentOf(count, replies));
        }
        if (!facts.empty())
            out.push_back(
                {"server-rcode", std::string(record::rcodeNames[rcode.code]) + " by server", facts, rcode.cause});
    }
}

// The share of a server's queries that came to nothing (unanswered,
// REFUSED or SERVFAIL).
double failingShare(const resolver::ServerTally& tally) {
    // Measured against queries over both transports: 10 queries with 3 timeouts, 1 SERVFAIL and 1
    // REFUSED give 50 %. NXDOMAIN does not count as failing, since the server did answer.
    const int64_t queries = tally.udpQueries + tally.tcpQueries;
    return percentOf(tally.timeouts + tally.repliesByRcode[2] + tally.repliesByRcode[5], queries);
}

// One server failing most of its queries while another answers nearly all.
void serverFailing(const RecordContent& r, std::vector<Finding>& out) {
    constexpr int64_t fewest = 10;
    std::string failing, answering;
    for (const auto& [server, tally] : r.detail.queriesByServer) {
        // A server asked fewer than ten times joins neither list, as one or two lost queries would
        // swing its share too far.
        if (tally.udpQueries + tally.tcpQueries < fewest) continue;
        const double share = failingShare(tally);
        // Shares between 5 and 50 % put a server on neither list, so a moderately lossy server is
        // not named as failing nor held up as the healthy one to compare with.
        if (share >= 50)
            failing += fmt::format("{}{} ({:.3g} % of {} queries unanswered or refused)", failing.empty() ? "" : ", ",
                                   server, share, tally.udpQueries + tally.tcpQueries);
        else if (share <= 5)
            answering += fmt::format("{}{} ({:.3g} % answered)", answering.empty() ? "" : ", ", server,
                                     percentOf(repliesOf(tally), tally.udpQueries + tally.tcpQueries));
    }
    // The finding rests on the contrast. Where no server answers well, the trouble is not one
    // server's, and nothing is reported here.
    if (failing.empty() || answering.empty()) return;
    out.push_back({"server-failing", "one server failing while another answers",
                   "failing: " + failing + "; answering: " + answering,
                   "a server down, unreachable or overloaded: each lookup that asks it first waits out its timeout "
                   "before the next (options rotate spreads that wait, it does not remove it)"});
}

// Errors gathered in a few seconds of the series rather than spread over it.
void clusteredErrors(const RecordContent& r, std::vector<Finding>& out) {
    // Errors come first in the pair because the sort below compares pairs by their first member,
    // which puts the seconds with the most errors in front.
    std::vector<std::pair<int64_t, int64_t>> seconds;  // (errors, start)
    int64_t errors = 0;
    for (const auto& [at, second] : r.series) {
        seconds.emplace_back(second.counts.errors, at);
        errors += second.counts.errors;
    }
    // Needs enough errors to speak of a pattern, and at least five seconds, as a fifth of fewer
    // would be less than one.
    if (errors < 10 || seconds.size() < 5) return;
    std::sort(seconds.begin(), seconds.end(), std::greater<>());
    // Takes the worst seconds until they hold 80 % of the errors, in whole numbers to avoid
    // rounding. With 100 errors, of which the worst seconds had 50 and 35, one second gives 500 <
    // 800 and two give 850, so `few` ends at 2.
    int64_t held = 0;
    size_t few = 0;
    while (few < seconds.size() && 10 * held < 8 * errors) held += seconds[few++].first;
    // The seconds taken may be at most a fifth of the series: 2 pass in a run of 10 seconds or
    // more, but not in one of 9. Errors spread evenly need far more seconds and end here.
    if (few * 5 > seconds.size()) return;
    // The front of the vector is ordered by errors, not by time, so the earliest start has to be
    // searched for. At least one second was taken, as there are errors, so the range is not empty.
    const int64_t first =
        std::min_element(seconds.begin(), seconds.begin() + static_cast<long>(few), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->second;
    out.push_back({"clustered-errors", "errors gathered in a few seconds",
                   fmt::format("{} of {} errors ({:.3g} %) fell in {} of {} seconds, the first of them from {}", held,
                               errors, percentOf(held, errors), few, seconds.size(), utcTime(first)),
                   "a server restarted, a rollout or a network change during the run: a stack that is merely "
                   "short of capacity fails all through it"});
}

// Two separate findings, and a record can yield both: the client's own limit, counted over the
// merged runs, and delay caused by other load on its machine.
void clientBound(const RecordContent& r, std::vector<Finding>& out) {
    if (r.clientBound())
        out.push_back({"client-bound", "the client set the numbers",
                       fmt::format("{} of {} run{} client-bound{}", r.boundRuns, r.runs,
                                   r.runs == 1 ? " was" : "s were", r.boundReason.empty() ? "" : ": " + r.boundReason),
                       "too few CPUs for the loop threads, or more asked in flight than the client can keep: the "
                       "figures are the client's limit, not the resolver's"});
    if (!r.delayedReason.empty())
        out.push_back({"machine-load", "the machine's other load delayed the client", r.delayedReason,
                       "other programs on this machine's CPUs, or a host that steals CPU time from it: the lookups "
                       "are timed from their due times, so the latencies hold what the delay cost, and the "
                       "resolver's own figures are those of the lookups that were not delayed"});
}

// Slots held by lookups that had not finished when the run ended: their
// time is in the mean in flight, but not in any latency, so rate × mean
// latency says far fewer were in flight than were.
void outlived(const RecordContent& r, const ResolverFacts& resolver, std::vector<Finding>& out) {
    // Needs a whole slot on average and 5 % of the mean in flight: 0.8 of 10 is 8 % but under one
    // slot, and 4 of 100 is under 5 %.
    if (r.heldByUnfinished < 1 || r.heldByUnfinished < 0.05 * r.meanInFlight) return;
    // Rounded before it is printed and before its percentage is taken, so the two agree: 6.4 held
    // of a mean of 99.7 is shown as 6, and as 6 of 100, or 6 %.
    const int64_t held = std::llround(r.heldByUnfinished);
    // The slots are the better measure where the record has a number of them; otherwise the mean
    // in flight stands in.
    const std::string of = r.slots > 0 ? fmt::format("{} of {} slots", held, r.slots)
                                       : fmt::format("{} of the {:.0f} lookups in flight", held, r.meanInFlight);
    out.push_back(
        {"outlived", "lookups that outlived the run",
         fmt::format("on average {} waited on lookups that had not finished when the run ended ({} still in flight "
                     "at its end, {:.3g} % of the time in flight); their latencies are in no figure",
                     of, r.inFlightAtStop, percentOf(held, std::max<int64_t>(std::llround(r.meanInFlight), 1))),
         fmt::format("a run shorter than the resolver's timeout ({} s, {} attempt{}): queries that were dropped (a "
                     "server's full receive buffer, packet loss) end only in a timeout the run did not last to see",
                     resolver.timeoutSeconds, resolver.attempts, resolver.attempts == 1 ? "" : "s")});
}

// Open-loop stages that could not keep their schedule, and lookups of any
// stage still out after the drain.
void stageSchedule(const RecordContent& r, std::vector<Finding>& out) {
    std::string late, refused, missed, unfinished;
    // Joins the stages' notes with semicolons, so that each kind of trouble becomes one finding
    // however many stages show it.
    auto add = [](std::string& to, const std::string& text) { to += (to.empty() ? "" : "; ") + text; };
    for (const StageFigures& stage : r.stages) {
        // Comes before the test of the stage's kind because a stage of any kind can leave lookups
        // unfinished; lateness, refusals and missed starts are looked at for rate stages alone.
        if (stage.unfinished > 0)
            add(unfinished,
                fmt::format("stage {}: {} of {} started", shown(stage.label), stage.unfinished, stage.started));
        if (stage.kind != StageKind::rate) continue;
        // Late starts have to reach 1 % of those started, so 5 of 1000 are passed over. Refused
        // and missed lookups have no such limit and are reported from the first, as they were
        // never sent.
        if (stage.late > 0 && percentOf(stage.late, stage.started) >= 1)
            add(late,
                fmt::format("stage {}: {} of {} started more than 1 ms late (lateness p99 {})", shown(stage.label),
                            stage.late, stage.started, LatencyHistogram::shown(stage.lateness.percentile(0.99))));
        if (stage.refusedByCap > 0)
            add(refused, fmt::format("stage {}: {} of {} due ({:.3g} %)", shown(stage.label), stage.refusedByCap,
                                     stage.due, percentOf(stage.refusedByCap, stage.due)));
        if (stage.missed > 0)
            add(missed, fmt::format("stage {}: {} of {} due ({:.3g} %)", shown(stage.label), stage.missed, stage.due,
                                    percentOf(stage.missed, stage.due)));
    }
    // The cause is chosen from the strongest evidence down: a client found to be the bottleneck,
    // then delay from other load, and a stall inside the client or kernel when the record shows
    // neither.
    if (!late.empty())
        out.push_back({"late-starts", "lookups started late", late,
                       r.clientBound()            ? "the client could not keep the rate asked: " + r.boundReason
                       : !r.delayedReason.empty() ? std::string("the machine's other load delayed the client")
                                                  : std::string("neither busy loop threads nor a CPU withheld from "
                                                                "them: a stall inside the client or its kernel")});
    if (!refused.empty())
        out.push_back({"refused-by-cap", "lookups refused by the cap on lookups in flight", refused,
                       "lookups slower than the cap allows at this rate (in flight = rate × latency): the stack "
                       "slowed down, or the cap is too low"});
    if (!missed.empty())
        out.push_back({"missed-starts", "lookups the client never started", missed,
                       "a client that fell behind its schedule by more than a burst: the rate asked was beyond it"});
    if (!unfinished.empty())
        out.push_back({"unfinished", "lookups unfinished after the drain", unfinished,
                       "queries that were never answered and a drain shorter than the resolver's timeout, or a run "
                       "interrupted before its lookups could end"});
}

}  // namespace

// The order of the calls is the order in which a reader sees the findings. A new detector needs
// its call here and should append nothing when its pattern is absent, since an empty result means
// that nothing was found.
std::vector<Finding> findFindings(const RecordContent& record) {
    const ResolverFacts resolver = resolverFacts(record.resolver);
    std::vector<Finding> out;
    timeouts(record, resolver, out);
    searchList(record, resolver, out);
    everyServer(record, resolver, out);
    negativeAnswers(record, out);
    tcpFallback(record, out);
    serverRcodes(record, out);
    serverFailing(record, out);
    clusteredErrors(record, out);
    clientBound(record, out);
    outlived(record, resolver, out);
    stageSchedule(record, out);
    return out;
}

std::string findingLines(const std::vector<Finding>& findings) {
    std::string lines;
    for (const Finding& f : findings) lines += "finding: " + f.title + ": " + f.facts + " (usually " + f.cause + ")\n";
    return lines;
}

std::string findingsJson(const std::vector<Finding>& findings) {
    // Begun as an array rather than a default value, which would be null, so that a run without
    // findings still yields a list that readers can walk.
    json out = json::array();
    for (const Finding& f : findings)
        out.push_back({{"kind", f.kind}, {"title", f.title}, {"facts", f.facts}, {"cause", f.cause}});
    return jsonText(out);
}

}  // namespace companions

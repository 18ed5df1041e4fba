#pragma once
// resolvload-merge --check: a service-level rule over the merged run, such
// as "count>0,errors<=0.1%,p99<=50ms,client-bound=no". Clauses are joined
// by commas and all must hold. Metrics: count, errors (a number, or a
// share of count with %), any percentile pNN or pNN.N (above 0 and below
// 100, to three decimals: p50, p95, p99.9, p99.99) and max (with s, ms or us;
// these need run records), and client-bound (yes or no; records). Of
// records too: unfinished (lookups started that had not finished when the
// run ended; a share of those started with %), refused and missed (a
// schedule's lookups refused by its cap, or missed as the client fell
// behind; a share of those due with %), and outlived (the slots held on
// average by lookups that had not finished when the run ended; a share of
// the mean in flight with %).
// Comparisons: <, <=, >, >=, =. A rule on errors or latency over a run in
// which no lookup finished fails: there is nothing it could hold of.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.hpp"
#include "record/record.hpp"

namespace companions {

struct CheckFacts {
    int64_t count = 0;
    int64_t errors = 0;
    const LatencyHistogram* latency = nullptr;  // when every input was a record
    std::optional<bool> clientBound;            // likewise
    // Likewise: what the run's lookups came to beyond those that finished.
    struct Schedule {
        int64_t unfinished = 0;
        int64_t due = 0;
        int64_t refused = 0;
        int64_t missed = 0;
        double meanInFlight = 0;
        double outlived = 0;  // of meanInFlight, held by lookups unfinished at the end
    };
    std::optional<Schedule> schedule;
};

// The facts of a (merged) record, and of one stage of it.
CheckFacts checkFactsOf(const RecordContent& record);
CheckFacts checkFactsOf(const StageFigures& stage);

struct CheckOutcome {
    enum class Kind { held, failed, invalid } kind = Kind::held;
    std::string clause;  // the first that failed, or could not be read
    // For failed: "found VALUE", or why nothing could be found ("p99: no
    // lookup finished"); for invalid: what is wrong.
    std::string why;
};

// Pure.
CheckOutcome evaluateCheck(std::string_view rule, const CheckFacts& facts);

// Pure: each of `asked` (a stage's rule, or the whole run's where its
// stage is "") judged over `content`, as one run: held, or failed with its
// clause and what was found. A stage `content` does not have is not
// judged.
std::vector<RuleVerdict> judgeRules(const std::vector<RuleVerdict>& asked, const RecordContent& content);

// Pure: a line for each verdict: "check held: stage \"mix\": \"RULE\"",
// "check failed: \"CLAUSE\" (found ...)", and, of merged runs, "check failed
// in 3 of 10 runs: ...".
std::string verdictText(const std::vector<RuleVerdict>& verdicts);

// Pure: whether every clause of `rule` can be read, before any run or input
// it will judge: held, or invalid with the first clause that cannot.
CheckOutcome readCheck(std::string_view rule);

}  // namespace companions

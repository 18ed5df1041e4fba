/*
 * Judges service-level rules against the figures of a whole run or of one stage. checkFactsOf
 * gathers the figures; eachClause cuts a rule into clauses and hands them to evaluateClause until
 * the caller's stop condition accepts an outcome. evaluateCheck stops at a clause that failed or
 * cannot be read, readCheck at one that cannot be read. judgeRules turns outcomes into verdicts,
 * which verdictText prints. CheckFacts borrows the latency histogram by pointer, so the record
 * must outlive the facts made from it.
 */
#include "companions/check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>

#include "list_text.hpp"
#include "quoted.hpp"

namespace companions {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The last line serves "=", the one operator left once evaluateClause has cut the clause. It
// compares doubles exactly, so "=" suits counts better than shares or latencies.
bool compare(double found, std::string_view op, double wanted) {
    if (op == "<") return found < wanted;
    if (op == "<=") return found <= wanted;
    if (op == ">") return found > wanted;
    if (op == ">=") return found >= wanted;
    return found == wanted;
}

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "50m" or "5 %" leaves a rest and gives nothing.
std::optional<double> number(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The latency a metric names, as a quantile: "max" (1), or "p" and a
// percentage above 0 and below 100 with at most three decimals.
std::optional<double> quantileOf(std::string_view metric) {
    if (metric == "max") return 1.0;
    if (metric.size() < 2 || metric.front() != 'p') return std::nullopt;
    const std::string_view digits = metric.substr(1);
    const size_t point = digits.find('.');
    // A point needs a digit before it and one to three after: "99.9" passes, while ".5", "99." and
    // "99.9999" do not.
    if (point != std::string_view::npos && (point == 0 || digits.size() - point - 1 > 3 || point + 1 == digits.size()))
        return std::nullopt;
    // Keeps out forms that from_chars would accept, such as the exponent in "p1e1". A second point
    // gets past this test, but number() then stops at it and refuses the text.
    if (digits.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    const std::optional<double> percent = number(digits);
    if (!percent || *percent <= 0 || *percent >= 100) return std::nullopt;
    return *percent / 100;
}

// A latency's unit, by the suffix it is written with, and its microseconds.
struct LatencyUnit {
    std::string_view suffix;
    double micros;
};
std::optional<LatencyUnit> latencyUnitOf(std::string_view value) {
    // The two-letter suffixes must be tried before "s", which they also end with; otherwise "50ms"
    // would be taken as seconds and leave "50m" as its number.
    if (value.ends_with("ms")) return LatencyUnit{"ms", 1e3};
    if (value.ends_with("us")) return LatencyUnit{"us", 1};
    if (value.ends_with("s")) return LatencyUnit{"s", 1e6};
    return std::nullopt;
}

CheckOutcome invalid(std::string_view clause, std::string why) {
    return {CheckOutcome::Kind::invalid, std::string(clause), std::move(why)};
}

// One clause: held, failed, or invalid.
CheckOutcome evaluateClause(std::string_view clause, const CheckFacts& facts) {
    const size_t at = clause.find_first_of("<>=");
    if (at == std::string_view::npos || at == 0) return invalid(clause, "no comparison in it");
    const std::string_view metric = trimmed(clause.substr(0, at));
    size_t opLength = 1;
    // Only < and > can be followed by = as part of the operator. "p99<=50ms" splits into "p99",
    // "<=" and "50ms"; in "count==5" the operator is the first "=" and the value "=5" is refused
    // as a number.
    if (at + 1 < clause.size() && clause[at + 1] == '=' && clause[at] != '=') opLength = 2;
    const std::string_view op = clause.substr(at, opLength);
    std::string_view value = trimmed(clause.substr(at + opLength));
    if (value.empty()) return invalid(clause, "no value to compare with");
    auto verdict = [&](bool held, std::string found) {
        return held ? CheckOutcome{}
                    : CheckOutcome{CheckOutcome::Kind::failed, std::string(clause), "found " + std::move(found)};
    };
    // Errors and latencies over no lookup say nothing: such a rule fails.
    auto nothingFinished = [&] {
        return CheckOutcome{CheckOutcome::Kind::failed, std::string(clause),
                            std::string(metric) + ": no lookup finished"};
    };

    if (metric == "client-bound") {
        if (op != "=" || (value != "yes" && value != "no")) return invalid(clause, "client-bound takes =yes or =no");
        // An unset fact makes the clause invalid rather than failed: the input cannot answer the
        // question, whatever the figure would have been.
        if (!facts.clientBound) return invalid(clause, "client-bound needs run records");
        return verdict(*facts.clientBound == (value == "yes"), *facts.clientBound ? "yes" : "no");
    }
    if (metric == "unfinished" || metric == "refused" || metric == "missed" || metric == "outlived") {
        if (!facts.schedule) return invalid(clause, std::string(metric) + " needs run records");
        const CheckFacts::Schedule& s = *facts.schedule;
        // The value is known not to be empty here, which back() needs. The percent sign is cut off
        // before the number is read.
        const bool share = value.back() == '%';
        const std::optional<double> wanted = number(share ? value.substr(0, value.size() - 1) : value);
        if (!wanted) return invalid(clause, share ? "not a share" : "not a number");
        double found = 0, whole = 0;
        // The share is of lookups started, and count holds those that finished, so the unfinished
        // are added to it: 95 finished and 5 unfinished give 5 of 100, or 5%.
        if (metric == "unfinished")
            found = static_cast<double>(s.unfinished), whole = static_cast<double>(facts.count + s.unfinished);
        if (metric == "refused") found = static_cast<double>(s.refused), whole = static_cast<double>(s.due);
        if (metric == "missed") found = static_cast<double>(s.missed), whole = static_cast<double>(s.due);
        if (metric == "outlived") found = s.outlived, whole = s.meanInFlight;
        if (!share) return verdict(compare(found, op, *wanted), fmt::format("{:g}", found));
        // With nothing due or in flight the share is 0 instead of a division by zero, so
        // "missed<=1%" holds for a run that had no schedule.
        const double foundShare = whole > 0 ? 100.0 * found / whole : 0;
        return verdict(compare(foundShare, op, *wanted), fmt::format("{:.3f}%", foundShare));
    }
    if (metric == "count" || metric == "errors") {
        const double found = static_cast<double>(metric == "count" ? facts.count : facts.errors);
        if (metric == "errors" && value.back() == '%') {
            const std::optional<double> share = number(value.substr(0, value.size() - 1));
            if (!share) return invalid(clause, "not a share");
            // Tested after the value is parsed, so a clause that cannot be read is reported as
            // invalid even when no lookup finished. With lookups to judge, 3 errors in 2000 give
            // 0.150%, which fails "errors<=0.1%".
            if (facts.count == 0) return nothingFinished();
            const double foundShare = facts.count > 0 ? 100.0 * found / static_cast<double>(facts.count) : 0;
            return verdict(compare(foundShare, op, *share), fmt::format("{:.3f}%", foundShare));
        }
        const std::optional<double> wanted = number(value);
        if (!wanted) return invalid(clause, "not a number");
        // A plain count is still judged at zero, so that "count>0" can report what it found;
        // errors over no lookup fail instead of passing as 0.
        if (metric == "errors" && facts.count == 0) return nothingFinished();
        return verdict(compare(found, op, *wanted), fmt::format("{}", found));
    }
    if (const std::optional<double> q = quantileOf(metric)) {
        const std::optional<LatencyUnit> unit = latencyUnitOf(value);
        if (!unit) return invalid(clause, "a latency wants s, ms or us");
        const std::optional<double> wanted = number(value.substr(0, value.size() - unit->suffix.size()));
        if (!wanted) return invalid(clause, "not a number");
        if (!facts.latency) return invalid(clause, std::string(metric) + " needs run records");
        if (facts.latency->count() == 0) return nothingFinished();
        // quantileOf gives 1 for "max" alone, as percentages stop below 100. The histogram's
        // figures are in microseconds, so the wanted value is scaled to match: "50ms" is compared
        // as 50 × 1000 = 50000.
        const double found = static_cast<double>(*q >= 1.0 ? facts.latency->max() : facts.latency->percentile(*q));
        // Said in the rule's own unit, to the microsecond.
        return verdict(compare(found, op, *wanted * unit->micros),
                       fmt::format("{}{}", found / unit->micros, unit->suffix));
    }
    return invalid(clause, "unknown metric " + std::string(metric));
}

}  // namespace

namespace {

// Each clause in turn, until `stop` takes an outcome; the last outcome.
template <typename Stop>
CheckOutcome eachClause(std::string_view rule, const CheckFacts& facts, Stop stop) {
    // A blank rule is invalid, not held: without this a rule with nothing in it could pass as one
    // whose clauses were all met.
    if (trimmed(rule).empty()) return invalid(rule, "the rule is empty");
    for (const std::string_view piece : listPieces(rule)) {
        const std::string_view clause = trimmed(piece);
        if (clause.empty()) return invalid(clause, "an empty clause");
        if (CheckOutcome outcome = evaluateClause(clause, facts); stop(outcome)) return outcome;
    }
    return {};
}

}  // namespace

// The figures of a whole run. Unfinished lookups come from the run's own total, whereas due,
// refused and missed are kept by stage and have to be summed.
CheckFacts checkFactsOf(const RecordContent& r) {
    CheckFacts facts{r.totals.count, r.totals.errCount, &r.detail.all, r.clientBound(), CheckFacts::Schedule{}};
    CheckFacts::Schedule& s = *facts.schedule;
    s.unfinished = r.inFlightAtStop;
    s.meanInFlight = r.meanInFlight;
    s.outlived = r.heldByUnfinished;
    for (const StageFigures& stage : r.stages) {
        s.due += stage.due;
        s.refused += stage.refusedByCap;
        s.missed += stage.missed;
    }
    return facts;
}

// Client-bound is left unset, as it is not a figure of the stage; judgeRules fills it in from the
// whole run before it evaluates the rule.
CheckFacts checkFactsOf(const StageFigures& stage) {
    CheckFacts::Schedule s;
    s.unfinished = stage.unfinished;
    s.due = stage.due;
    s.refused = stage.refusedByCap;
    s.missed = stage.missed;
    return {stage.counts.requests, stage.counts.errors, &stage.counts.latency, std::nullopt, s};
}

std::vector<RuleVerdict> judgeRules(const std::vector<RuleVerdict>& asked, const RecordContent& content) {
    std::vector<RuleVerdict> verdicts;
    for (const RuleVerdict& rule : asked) {
        CheckFacts facts = checkFactsOf(content);
        if (!rule.stage.empty()) {
            auto stage = std::find_if(content.stages.begin(), content.stages.end(),
                                      [&](const StageFigures& s) { return s.label == rule.stage; });
            // A rule for an absent stage yields no verdict, so the result may be shorter than
            // `asked` and must not be matched to it by index. Where labels repeat, the first stage
            // with the label is judged.
            if (stage == content.stages.end()) continue;
            facts = checkFactsOf(*stage);
        }
        facts.clientBound = content.clientBound();
        const CheckOutcome outcome = evaluateCheck(rule.rule, facts);
        RuleVerdict verdict;
        verdict.stage = rule.stage;
        verdict.rule = rule.rule;
        // An invalid clause counts as a failed run too, with its reason in `why`. Rules are best
        // passed through readCheck beforehand, so that a misspelt one is caught before it is
        // judged.
        if (outcome.kind != CheckOutcome::Kind::held) {
            verdict.failedRuns = 1;
            verdict.clause = outcome.clause;
            verdict.why = outcome.why;
        }
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

std::string verdictText(const std::vector<RuleVerdict>& verdicts) {
    std::string text;
    for (const RuleVerdict& v : verdicts) {
        const std::string where = v.stage.empty() ? "" : "stage " + shown(v.stage) + ": ";
        // A failed rule shows the runs it failed in, a held one the total: 3 failures in 10 runs
        // read "in 3 of 10 runs", none read "in 10 of 10 runs". A single run gets no tally.
        const std::string tally =
            v.runs > 1 ? fmt::format(" in {} of {} runs", v.failedRuns > 0 ? v.failedRuns : v.runs, v.runs) : "";
        if (v.failedRuns == 0)
            text += fmt::format("check held{}: {}{}\n", tally, where, shown(v.rule));
        else
            text += fmt::format("check failed{}: {}{} ({})\n", tally, where, shown(v.clause), shown(v.why));
    }
    return text;
}

CheckOutcome evaluateCheck(std::string_view rule, const CheckFacts& facts) {
    return eachClause(rule, facts, [](const CheckOutcome& o) { return o.kind != CheckOutcome::Kind::held; });
}

// Every clause over a run of one lookup, whose records are all there: only
// a clause that cannot be read is anything but held or failed.
CheckOutcome readCheck(std::string_view rule) {
    // One recorded lookup keeps the latency and error clauses away from their "no lookup finished"
    // branch. The histogram is static, so it is built once and the pointer in `facts` stays valid.
    static const LatencyHistogram one = [] {
        LatencyHistogram h;
        h.record(1000);
        return h;
    }();
    const CheckFacts facts{1, 0, &one, false, CheckFacts::Schedule{}};
    // Failed clauses are passed over, since the sample's figures mean nothing: "max<1us" fails on
    // its 1000 microseconds but is perfectly readable, and the clauses after it must still be
    // looked at.
    return eachClause(rule, facts, [](const CheckOutcome& o) { return o.kind == CheckOutcome::Kind::invalid; });
}

}  // namespace companions

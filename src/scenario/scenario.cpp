#include "scenario/scenario.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <numeric>

#include "bounded_file.hpp"
#include "json_text.hpp"
#include "quoted.hpp"

namespace scenario {
namespace {

// Matched to the letter, so other spellings or spaces inside the braces stay part of the name.
constexpr std::string_view randomMark = "{random}";

// What went wrong, where: the line of the node and the key's path.
struct Fault {
    // Counted from 1; 0 stands for a position that is not known.
    int line = 0;
    std::string where;
    std::string what;
};

// The YAML library counts lines from 0 and gives a negative one where a node has no position.
int lineOf(const YAML::Node& node) { return node.Mark().line >= 0 ? node.Mark().line + 1 : 0; }

// The whole text must be a number: `1e3` passes, while `5s`, ` 5` and an empty text do not.
// `from_chars` also reads `inf` and `nan`, which the test for finite values turns away.
std::optional<double> numberOf(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The fields of one mapping, each taken once; what is left over is a key
// this mapping does not know.
class Fields {
public:
    // Keeps a reference to the mapping and no copy, so the node must outlive this object.
    Fields(const YAML::Node& map, std::string path) : map_(map), path_(std::move(path)) {}

    std::string pathOf(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }
    YAML::Node take(const char* key) {
        taken_.emplace_back(key);
        return map_[key];
    }
    bool has(const char* key) const { return map_[key].IsDefined(); }
    // A number in [least, most]; nothing where the key is absent.
    std::optional<double> number(const char* key, double least, double most) {
        const YAML::Node node = take(key);
        if (!node.IsDefined()) return std::nullopt;
        std::optional<double> value = node.IsScalar() ? numberOf(node.Scalar()) : std::nullopt;
        if (!value) return fail(node, key, "not a number"), std::nullopt;
        if (*value < least || *value > most)
            return fail(node, key, "out of range (" + fmtNumber(least) + " to " + fmtNumber(most) + ")"), std::nullopt;
        return value;
    }
    std::optional<int64_t> whole(const char* key, int64_t least, int64_t most) {
        const YAML::Node node = map_[key];
        const std::optional<double> value = number(key, static_cast<double>(least), static_cast<double>(most));
        if (!value) return std::nullopt;
        if (*value != std::floor(*value)) return fail(node, key, "not a whole number"), std::nullopt;
        return static_cast<int64_t>(*value);
    }
    std::optional<std::string> text(const char* key) {
        const YAML::Node node = take(key);
        if (!node.IsDefined()) return std::nullopt;
        if (!node.IsScalar() || node.Scalar().empty()) return fail(node, key, "not text"), std::nullopt;
        if (node.Scalar().size() > maxNameBytes) return fail(node, key, "longer than any name"), std::nullopt;
        if (!isUtf8(node.Scalar())) return fail(node, key, "no UTF-8"), std::nullopt;
        return node.Scalar();
    }
    void fail(const YAML::Node& node, std::string_view key, std::string what) {
        if (!fault_) fault_ = Fault{node.IsDefined() ? lineOf(node) : lineOf(map_), pathOf(key), std::move(what)};
    }
    // The first fault, an unknown key or one given twice included (the
    // YAML reader would take the first and drop the other without a word).
    std::optional<Fault> finish() {
        std::vector<std::string> seen;
        for (const auto& item : map_) {
            const std::string key = item.first.IsScalar() ? item.first.Scalar() : "?";
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) fail(item.first, key, "given twice");
            seen.push_back(key);
            if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) fail(item.first, key, "no such key here");
        }
        return fault_;
    }

private:
    static std::string fmtNumber(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    const YAML::Node& map_;
    std::string path_;
    std::vector<std::string> taken_;
    std::optional<Fault> fault_;
};

// Gives one part more than there are marks, empty ones included: `a{random}.b{random}` becomes
// `a`, `.b` and an empty part. `NameMix::fill` relies on this to put a label between each two
// parts.
std::vector<std::string> cutAtRandom(std::string_view pattern) {
    std::vector<std::string> parts;
    for (size_t at; (at = pattern.find(randomMark)) != std::string_view::npos;) {
        parts.emplace_back(pattern.substr(0, at));
        pattern.remove_prefix(at + randomMark.size());
    }
    parts.emplace_back(pattern);
    return parts;
}

struct ExpectationName {
    std::string_view name;
    Expectation expect;
};
constexpr ExpectationName expectationNames[] = {{"address", Expectation::address},
                                                {"nxdomain", Expectation::nxdomain},
                                                {"nodata", Expectation::nodata},
                                                {"failure", Expectation::failure},
                                                {"any", Expectation::any}};

// A `resolver:` key: the library whose lookups are made.
std::optional<resolver::Flavour> readResolver(Fields& fields, const YAML::Node& node) {
    const std::optional<std::string> name = fields.text("resolver");
    if (!name) return std::nullopt;
    const std::optional<resolver::Flavour> flavour = resolver::flavourNamed(*name);
    if (!flavour) fields.fail(node["resolver"], "resolver", "wants " + std::string(resolver::flavourChoices));
    return flavour;
}

std::optional<Fault> readEntry(const YAML::Node& node, const std::string& path, NameEntry& entry) {
    if (!node.IsMap()) return Fault{lineOf(node), path, "not a mapping with name, pattern or file"};
    Fields fields(node, path);
    entry.line = lineOf(node);
    const std::optional<std::string> name = fields.text("name");
    const std::optional<std::string> pattern = fields.text("pattern");
    const std::optional<std::string> file = fields.text("file");
    if (const auto weight = fields.number("weight", 0, 1e9)) entry.weight = *weight;
    if (const std::optional<std::string> expect = fields.text("expect")) {
        const auto* found = std::find_if(std::begin(expectationNames), std::end(expectationNames),
                                         [&](const ExpectationName& e) { return e.name == *expect; });
        if (found == std::end(expectationNames))
            fields.fail(node["expect"], "expect", "wants address, nxdomain, nodata, failure or any");
        else
            entry.expect = found->expect;
    }
    entry.resolver = readResolver(fields, node);
    if (std::optional<Fault> fault = fields.finish()) return fault;
    if (entry.weight == 0) return Fault{entry.line, fields.pathOf("weight"), "a weight of 0 is no entry"};
    const int given = (name ? 1 : 0) + (pattern ? 1 : 0) + (file ? 1 : 0);
    if (given != 1) return Fault{entry.line, path, "wants one of name, pattern and file"};
    if (name) {
        entry.kind = NameEntry::Kind::name;
        entry.text = *name;
    } else if (pattern) {
        entry.kind = NameEntry::Kind::pattern;
        entry.text = *pattern;
        entry.patternParts = cutAtRandom(*pattern);
        if (entry.patternParts.size() < 2) return Fault{entry.line, fields.pathOf("pattern"), "has no {random}"};
    } else {
        entry.kind = NameEntry::Kind::file;
        entry.text = *file;
    }
    return std::nullopt;
}

// A stage's load is either slots or rate, with `to` of the same kind.
std::optional<Fault> readStage(const YAML::Node& node, const std::string& path, size_t index, Stage& stage) {
    if (!node.IsMap()) return Fault{lineOf(node), path, "not a mapping"};
    Fields fields(node, path);
    stage.line = lineOf(node);
    stage.label = fields.text("name").value_or(std::to_string(index + 1));
    const bool slots = fields.has("slots"), rate = fields.has("rate");
    const std::optional<double> seconds = fields.number("seconds", 0.001, maxLengthSeconds);
    const std::optional<int64_t> slotCount = fields.whole("slots", 0, maxSlots);
    const std::optional<double> rateCount = fields.number("rate", 0, maxRate);
    std::optional<double> to;
    if (slots) {
        if (const std::optional<int64_t> n = fields.whole("to", 0, maxSlots)) to = static_cast<double>(*n);
    } else {
        to = fields.number("to", 0, maxRate);
    }
    stage.repeat = fields.whole("repeat", 1, 1'000'000).value_or(1);
    stage.offSeconds = fields.number("off_seconds", 0, maxLengthSeconds).value_or(0);
    stage.maxInFlight = fields.whole("max_in_flight", 1, maxSlots);
    stage.check = fields.text("check").value_or("");
    stage.resolver = readResolver(fields, node);
    if (std::optional<Fault> fault = fields.finish()) return fault;
    if (!seconds) return Fault{stage.line, fields.pathOf("seconds"), "is missing"};
    if (slots == rate) return Fault{stage.line, path, "wants one of slots and rate"};
    stage.seconds = *seconds;
    stage.kind = slots ? Stage::Kind::slots : Stage::Kind::rate;
    stage.from = slots ? static_cast<double>(*slotCount) : *rateCount;
    stage.to = to.value_or(stage.from);
    if (stage.length() > maxLengthSeconds) return Fault{stage.line, path, "runs longer than a month"};
    return std::nullopt;
}

// Reads each element into a fresh item and stops at the first fault; items read before it stay in
// `into`. The count is checked before any element is read, and an empty list is refused, so later
// code may use the first item.
template <typename Item, typename Read>
std::optional<Fault> readList(const YAML::Node& node, const char* key, size_t most, std::vector<Item>& into,
                              Read read) {
    if (!node.IsSequence() || node.size() == 0) return Fault{lineOf(node), key, "wants a list of at least one"};
    if (node.size() > most) return Fault{lineOf(node), key, "longer than " + std::to_string(most)};
    for (size_t i = 0; i < node.size(); ++i) {
        Item item;
        if (std::optional<Fault> fault = read(node[i], std::string(key) + "[" + std::to_string(i) + "]", i, item))
            return fault;
        into.push_back(std::move(item));
    }
    return std::nullopt;
}

std::optional<Fault> readScenario(const YAML::Node& root, Scenario& out) {
    if (!root.IsMap()) return Fault{lineOf(root), "", "a scenario is a mapping with names and stages"};
    Fields fields(root, "");
    const YAML::Node names = fields.take("names");
    const YAML::Node stages = fields.take("stages");
    out.maxInFlight = fields.whole("max_in_flight", 1, maxSlots);
    out.check = fields.text("check").value_or("");
    if (const auto seed = fields.whole("seed", 0, int64_t{1} << 53)) out.seed = static_cast<uint64_t>(*seed);
    out.thresholdMs = fields.whole("threshold_ms", 0, 86'400'000).value_or(0);
    out.drainSeconds = fields.number("drain_seconds", 0, maxDrainSeconds);
    if (std::optional<Fault> fault = fields.finish()) return fault;
    if (!names.IsDefined()) return Fault{lineOf(root), "names", "is missing"};
    if (!stages.IsDefined()) return Fault{lineOf(root), "stages", "is missing"};
    if (auto fault = readList(
            names, "names", maxEntries, out.names,
            [](const YAML::Node& n, const std::string& p, size_t, NameEntry& e) { return readEntry(n, p, e); }))
        return fault;
    if (auto fault = readList(stages, "stages", maxStages, out.stages, readStage)) return fault;
    if (out.length() > maxLengthSeconds) return Fault{lineOf(stages), "stages", "run longer than a month together"};
    const int64_t bursts = std::accumulate(out.stages.begin(), out.stages.end(), int64_t{0},
                                           [](int64_t sum, const Stage& s) { return sum + s.repeat; });
    if (bursts > maxBursts)
        return Fault{lineOf(stages), "stages",
                     "more than " + std::to_string(maxBursts) + " bursts together (" + std::to_string(bursts) + ")"};
    return std::nullopt;
}

}  // namespace

std::string NameEntry::label() const {
    // The same name as two libraries resolve it is two entries.
    const std::string as = resolver ? " as " + std::string(resolver::flavourName(*resolver)) : "";
    switch (kind) {
        case Kind::name: return "name " + text + as;
        case Kind::pattern: return "pattern " + text + as;
        case Kind::file: return "file " + text + as;
    }
    return text + as;
}

double Scenario::length() const {
    return std::accumulate(stages.begin(), stages.end(), 0.0,
                           [](double sum, const Stage& s) { return sum + s.length(); });
}

std::optional<Scenario> parseScenario(std::string_view yaml, std::string& error) {
    error.clear();
    if (yaml.size() > maxScenarioBytes) {
        error = "larger than any scenario (" + std::to_string(maxScenarioBytes >> 10) + " KiB)";
        return std::nullopt;
    }
    Scenario out;
    std::optional<Fault> fault;
    try {
        // One scenario a file: a second document would be dropped unseen.
        const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(yaml));
        if (documents.size() > 1)
            fault = Fault{lineOf(documents[1]), "", "a second document: a file holds one scenario"};
        else
            fault = readScenario(documents.empty() ? YAML::Node() : documents.front(), out);
    } catch (const YAML::DeepRecursion& e) {
        fault = Fault{e.mark.line >= 0 ? e.mark.line + 1 : 0, "", "nested deeper than any scenario nests"};
    } catch (const YAML::Exception& e) {
        fault = Fault{e.mark.line >= 0 ? e.mark.line + 1 : 0, "", e.msg};
    }
    if (!fault) return out;
    error = "line " + std::to_string(fault->line) + ": " + (fault->where.empty() ? "" : shown(fault->where) + ": ") +
            shown(fault->what);
    return std::nullopt;
}

namespace {

bool nameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// `text` with each "${NAME}" replaced; nothing, with what is wrong, where a
// variable is not set or is no domain name.
std::optional<std::string> substituted(std::string_view text,
                                       const std::function<std::optional<std::string>(std::string_view)>& lookup,
                                       std::string& wrong) {
    std::string out;
    for (size_t at; (at = text.find("${")) != std::string_view::npos;) {
        const size_t close = text.find('}', at);
        if (close == std::string_view::npos) {
            wrong = "an unclosed ${";
            return std::nullopt;
        }
        const std::string_view variable = text.substr(at + 2, close - at - 2);
        const std::optional<std::string> value = lookup(variable);
        if (!value || value->empty()) {
            wrong = "${" + shown(variable) + "} is not set: set it to a zone whose servers you run or may load";
            return std::nullopt;
        }
        if (!std::all_of(value->begin(), value->end(), nameCharacter)) {
            wrong = "${" + shown(variable) + "} is " + ::quoted(*value) + ", which is no domain name";
            return std::nullopt;
        }
        out += text.substr(0, at);
        out += *value;
        text.remove_prefix(close + 1);
    }
    out += text;
    return out;
}

}  // namespace

bool substituteVariables(Scenario& scenario, const std::function<std::optional<std::string>(std::string_view)>& lookup,
                         std::string& error) {
    for (size_t i = 0; i < scenario.names.size(); ++i) {
        NameEntry& entry = scenario.names[i];
        std::string wrong;
        std::optional<std::string> text = substituted(entry.text, lookup, wrong);
        if (!text) {
            error = "line " + std::to_string(entry.line) + ": names[" + std::to_string(i) + "]: " + wrong;
            return false;
        }
        if (*text == entry.text) continue;
        entry.text = std::move(*text);
        if (entry.kind == NameEntry::Kind::pattern) entry.patternParts = cutAtRandom(entry.text);
    }
    return true;
}

std::string namesYaml(const std::vector<NameEntry>& names, const std::string& directory) {
    // Texts as JSON strings, which YAML reads as they are.
    std::string text = "names:\n";
    for (const NameEntry& entry : names) {
        const char* key = entry.kind == NameEntry::Kind::name      ? "name"
                          : entry.kind == NameEntry::Kind::pattern ? "pattern"
                                                                   : "file";
        const std::string value =
            entry.kind == NameEntry::Kind::file && !entry.text.starts_with('/') && !directory.empty()
                ? directory + "/" + entry.text
                : entry.text;
        char weight[32];
        std::snprintf(weight, sizeof weight, "%.17g", entry.weight);
        text += std::string("  - ") + key + ": " + jsonText(nlohmann::json(value)) + "\n    weight: " + weight + "\n";
        for (const ExpectationName& e : expectationNames)
            if (e.expect == entry.expect && e.expect != Expectation::address)
                text += "    expect: " + std::string(e.name) + "\n";
    }
    return text;
}

void NameList::reserve(size_t names, size_t bytes) {
    ends_.reserve(names);
    text_.reserve(bytes);
}

void NameList::add(std::string_view name) {
    text_.append(name);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
}

bool parseNameList(std::string_view text, NameEntry& entry, std::string& error) {
    size_t number = 0;
    bool weighed = false;
    std::vector<double> weights;
    // Room for every line at once: grown as it fills, the list would hold up
    // to twice what it needs.
    entry.fileNames.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1, text.size());
    while (!text.empty()) {
        ++number;
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        line = line.substr(0, line.find('#'));
        auto word = [&line]() {
            const size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) return line = {}, std::string_view{};
            line.remove_prefix(start);
            const size_t stop = std::min(line.find_first_of(" \t\r"), line.size());
            const std::string_view found = line.substr(0, stop);
            line.remove_prefix(stop);
            return found;
        };
        const std::string_view name = word();
        if (name.empty()) continue;
        const std::string_view weight = word();
        double value = 1;
        if (!weight.empty()) {
            const std::optional<double> read = numberOf(std::string(weight));
            if (!read || *read <= 0 || *read > 1e9) {
                error = "line " + std::to_string(number) + ": " + quoted(weight) +
                        " is not a weight (a number above 0, at most 1e9)";
                return false;
            }
            value = *read;
        }
        if (!word().empty() || name.size() > maxNameBytes) {
            error = "line " + std::to_string(number) + ": not a name and a weight";
            return false;
        }
        // Weights are kept only once one differs from 1, and then for all.
        if (value != 1 && !weighed) {
            weighed = true;
            weights.assign(entry.fileNames.size(), 1.0);
        }
        entry.fileNames.add(name);
        if (weighed) weights.push_back(value);
    }
    if (entry.fileNames.empty()) {
        error = "holds no names";
        return false;
    }
    if (weighed) {
        std::partial_sum(weights.begin(), weights.end(), weights.begin());
        entry.fileCumulative = std::move(weights);
    }
    return true;
}

std::string loadNameFiles(Scenario& scenario, const std::string& directory) {
    for (NameEntry& entry : scenario.names) {
        if (entry.kind != NameEntry::Kind::file) continue;
        const std::string path =
            entry.text.starts_with('/') || directory.empty() ? entry.text : directory + "/" + entry.text;
        std::vector<std::string> warnings;
        const std::optional<std::string> text = readBoundedFile(path, maxNameFileBytes, warnings);
        if (!text) return "cannot read the names in " + ::quoted(path) + ": " + unreadableReason(path, warnings);
        std::string error;
        if (!parseNameList(*text, entry, error)) return ::quoted(path) + ": " + error;
    }
    return "";
}

std::optional<Scenario> readScenarioFile(const std::string& path, std::string& error) {
    std::vector<std::string> warnings;
    const std::optional<std::string> text = readBoundedFile(path, maxScenarioBytes, warnings);
    if (!text) {
        error = "cannot read " + ::quoted(path) + ": " + unreadableReason(path, warnings);
        return std::nullopt;
    }
    std::optional<Scenario> scenario = parseScenario(*text, error);
    const auto environment = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    if (!scenario || !substituteVariables(*scenario, environment, error)) {
        error = shown(path) + ": " + error;
        return std::nullopt;
    }
    return scenario;
}

}  // namespace scenario

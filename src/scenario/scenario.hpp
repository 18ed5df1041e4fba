#pragma once
// A scenario: the workload resolvload-scenario runs, read from YAML. A mix
// of names, each lookup's entry chosen by weight; stages run in order,
// each a closed loop of slots or an open loop of lookups started at a rate,
// flat or ramped, once or in bursts; and the rules the run must hold.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "load/start_policy.hpp"
#include "resolver/flavour.hpp"

namespace scenario {

// A file's names, held as one text and where each ends: a name costs its
// bytes and four more, however many there are (a file is at most
// maxNameFileBytes, so an end fits 32 bits).
class NameList {
public:
    // May throw std::bad_alloc.
    void reserve(size_t names, size_t bytes);
    void add(std::string_view name);
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](size_t i) const {
        const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }

private:
    std::string text_;
    std::vector<uint32_t> ends_;
};

// One entry of the names. A pattern's text is kept cut at each "{random}",
// which a lookup fills with a label of its own; a file's names (one a line,
// an optional weight after it) are read once the scenario is. What its
// lookups are expected to come to: an address unless it says otherwise (a
// name made up to miss every cache expects nxdomain).
struct NameEntry {
    enum class Kind { name, pattern, file };
    Kind kind = Kind::name;
    std::string text;  // the name, the pattern or the file's path as written
    double weight = 1;
    Expectation expect = Expectation::address;
    // Whose lookups its names get (`resolver:`); unset: its stage's.
    std::optional<resolver::Flavour> resolver;
    int line = 0;
    std::vector<std::string> patternParts;  // a pattern's text around its "{random}"s
    NameList fileNames;
    // The file's weights summed name by name, which every loop thread draws
    // from; empty where every name weighs the same.
    std::vector<double> fileCumulative;

    // "name NAME", "pattern PATTERN" or "file PATH", and " as musl" where
    // it names a resolver: how the record and the report name it.
    std::string label() const;
};

struct Stage {
    enum class Kind { slots, rate };
    std::string label;  // its `name`, or its number from 1
    Kind kind = Kind::slots;
    double from = 0;  // slots, or lookups a second, as each burst begins
    double to = 0;    // ... and as it ends: the same where it does not ramp
    double seconds = 0;
    int64_t repeat = 1;  // bursts, `offSeconds` apart
    double offSeconds = 0;
    std::optional<int64_t> maxInFlight;
    std::string check;
    // Whose lookups it makes (`resolver:`); unset: RESOLVLOAD_RESOLVER's.
    std::optional<resolver::Flavour> resolver;
    int line = 0;

    // From its start to the end of its last burst.
    double length() const {
        return static_cast<double>(repeat) * seconds + static_cast<double>(repeat - 1) * offSeconds;
    }
    double onSeconds() const { return static_cast<double>(repeat) * seconds; }
};

struct Scenario {
    std::vector<NameEntry> names;
    std::vector<Stage> stages;
    std::optional<int64_t> maxInFlight;
    std::string check;
    std::optional<uint64_t> seed;
    int64_t thresholdMs = 0;  // lookups at or over it are counted, as resolvload's -l counts them
    // How long the lookups in flight after the last stage are given to end;
    // unset: as long as the resolver's settings let one take.
    std::optional<double> drainSeconds;

    double length() const;
};

// The limits a scenario is held to: far above any sensible one, so that a
// hostile file cannot ask for a run that never ends or a mix that costs
// more to choose from than to resolve.
inline constexpr size_t maxScenarioBytes = size_t{1} << 20;
inline constexpr size_t maxNameFileBytes = size_t{64} << 20;
inline constexpr size_t maxEntries = 100;
inline constexpr size_t maxStages = 1000;
// Bursts of every stage together: each is a phase of the schedule, held in
// memory for the run.
inline constexpr int64_t maxBursts = 100'000;
inline constexpr double maxLengthSeconds = 31.0 * 24 * 3600;
inline constexpr double maxRate = 10'000'000;
inline constexpr int64_t maxSlots = 10'000'000;
inline constexpr size_t maxNameBytes = 1024;
inline constexpr double maxDrainSeconds = 3600;

// Pure: the scenario in `yaml`, or nothing with "line N: KEY: what is
// wrong" in `error`. File entries are not read here (loadNameFiles).
std::optional<Scenario> parseScenario(std::string_view yaml, std::string& error);

// Pure: "${NAME}" in the entries' names, patterns and paths replaced by
// `lookup(NAME)`: the zone a shipped scenario's made-up names go to is the
// user's to say. False, with "names[I]: ${NAME} is not set" in `error`,
// where lookup has none. Text is replaced after the file is read, so a
// value is never read as YAML.
bool substituteVariables(Scenario& scenario, const std::function<std::optional<std::string>(std::string_view)>& lookup,
                         std::string& error);

// Pure: `names` as a scenario's names list (YAML, "names:" and its
// items), each as parseScenario reads it back; a file's path relative to
// `directory`, where it is not absolute.
std::string namesYaml(const std::vector<NameEntry>& names, const std::string& directory);

// Pure: a file of names as `entry` takes it: one name a line, an optional
// weight after it, blank lines and lines from "#" on ignored. False, with
// "line N: what is wrong" in `error`, where a line is no such name.
bool parseNameList(std::string_view text, NameEntry& entry, std::string& error);

// Reads the scenario file at `path` (in bounded memory), parses it and
// fills its variables from the environment; nothing, with the line that
// says why in `error`. Its file entries are not read yet.
std::optional<Scenario> readScenarioFile(const std::string& path, std::string& error);

// Reads every file entry's names, a path relative to `directory` (the
// scenario's own); "" or what went wrong with which file.
std::string loadNameFiles(Scenario& scenario, const std::string& directory);

}  // namespace scenario

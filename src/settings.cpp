#include "settings.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "flags.hpp"
#include "output.hpp"
#include "quoted.hpp"

namespace {

enum class Option { host, connections, duration, limit };

struct OptionEntry {
    std::string_view name;
    Option option;
    std::string_view typeWord;
    std::string_view usage;
    std::string_view defaultShown;  // empty when the default is the zero value
};

// Alphabetical by name: the usage listing prints them in this order.
constexpr std::array<OptionEntry, 4> optionTable{{
    {"c", Option::connections, "int", "Connections", "100"},
    {"d", Option::duration, "int", "Duration(s)", ""},
    {"host", Option::host, "string", "Resolve host", ""},
    {"l", Option::limit, "int", "Limit(ms)", ""},
}};

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may stand only between digits, or between a base prefix and a
// digit, and never at either end.
bool underscoresWellPlaced(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
    size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

ParseOutcome failure(std::string message, std::string_view programName) {
    ParseOutcome outcome;
    outcome.kind = ParseOutcome::Kind::error;
    outcome.diagnostics = std::move(message) + "\n" + usageText(programName);
    return outcome;
}

}  // namespace

IntegerResult parseInteger(std::string_view text) {
    static constexpr std::string_view parseError = "parse error";
    static constexpr std::string_view rangeError = "value out of range";
    const std::string_view whole = text;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return {std::nullopt, parseError};
    }

    unsigned base = 10;
    if (text[0] == '0') {
        char prefix = text.size() >= 3 ? lower(text[1]) : '\0';
        if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
            base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }

    // Digits are read in order and overflow is reported as soon as it
    // happens, before any later bad character.
    const uint64_t magnitudeLimit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    bool underscores = false;
    bool overflow = false;
    for (char c : text) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'z')
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        else {
            return {std::nullopt, parseError};
        }
        if (digit >= base) {
            return {std::nullopt, parseError};
        }
        if (value > (UINT64_MAX - digit) / base) {
            overflow = true;
            break;
        }
        value = value * base + digit;
    }
    if (!overflow && underscores && !underscoresWellPlaced(whole)) {
        return {std::nullopt, parseError};
    }
    if (overflow || value > magnitudeLimit) {
        return {std::nullopt, rangeError};
    }
    return {negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value), {}};
}

std::string usageText(std::string_view programName) {
    std::string text = "Usage of ";
    text += programName;
    text += ":\n";
    for (const auto& entry : optionTable) {
        text += "  -";
        text += entry.name;
        text += ' ';
        text += entry.typeWord;
        text += "\n    \t";
        text += entry.usage;
        if (!entry.defaultShown.empty()) {
            text += " (default ";
            text += entry.option == Option::host ? quoted(entry.defaultShown) : std::string(entry.defaultShown);
            text += ')';
        }
        text += '\n';
    }
    return text;
}

ParseOutcome parseArguments(std::span<const std::string_view> arguments, std::string_view programName) {
    ParseOutcome outcome;
    Settings& settings = outcome.settings;
    std::array<flags::Flag, optionTable.size()> table;
    for (size_t i = 0; i < optionTable.size(); ++i) table[i] = {optionTable[i].name, true};
    auto apply = [&](size_t index, std::string_view value) -> std::optional<std::string> {
        const OptionEntry& entry = optionTable[index];
        if (entry.option == Option::host) {
            settings.host = std::string(value);
            return std::nullopt;
        }
        const IntegerResult number = parseInteger(value);
        if (!number.value)
            return "invalid value " + quoted(value) + " for flag -" + std::string(entry.name) + ": " +
                   std::string(number.reason);
        switch (entry.option) {
            case Option::connections: settings.connections = *number.value; break;
            case Option::duration: settings.duration = *number.value; break;
            case Option::limit: settings.limit = *number.value; break;
            case Option::host: break;
        }
        return std::nullopt;
    };
    const flags::Scan scan = flags::scan(arguments, table, flags::Operands::endFlags, apply);
    if (scan.help) {
        outcome.kind = ParseOutcome::Kind::help;
        outcome.diagnostics = usageText(programName);
        return outcome;
    }
    if (!scan.problem) return outcome;
    const flags::Problem& problem = *scan.problem;
    const std::string name(problem.name);
    switch (problem.kind) {
        case flags::Problem::Kind::badSyntax:
            return failure("bad flag syntax: " + std::string(problem.argument), programName);
        case flags::Problem::Kind::unknown: return failure("flag provided but not defined: -" + name, programName);
        case flags::Problem::Kind::needsValue: return failure("flag needs an argument: -" + name, programName);
        case flags::Problem::Kind::invalid: return failure(problem.message, programName);
        case flags::Problem::Kind::takesNoValue:
        case flags::Problem::Kind::unexpected: break;  // no such flags, and operands end the flags
    }
    return failure("bad flag syntax: " + std::string(problem.argument), programName);
}

Settings parseSettings(int argc, char** argv) {
    // A start without even an invocation name parses no options and names the
    // program by its own name in any listing.
    std::string_view programName = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "resolvload";
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    ParseOutcome outcome = parseArguments(arguments, programName);
    if (outcome.kind == ParseOutcome::Kind::run) return std::move(outcome.settings);
    writeAll(2, outcome.diagnostics);
    std::exit(outcome.kind == ParseOutcome::Kind::help ? 0 : 2);
}

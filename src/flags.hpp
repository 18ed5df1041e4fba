#pragma once
// The one way this project's programs read their command lines: a table of
// flags, each "-name" or "--name", with its value after "=" or as the next
// argument, "--" ending the flags, and -h or -help asking for the usage
// unless a program defines them. Each program words its own messages from
// the problem found; resolvload's are those of its usage contract.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

struct Flag {
    std::string_view name;
    bool takesValue = true;
};

// What an argument that is no flag does.
enum class Operands {
    endFlags,  // it and all after it are operands (resolvload)
    mixed,     // it is an operand and flags may follow (resolvload-merge)
    refused,   // it is a problem (resolvload-sweep)
};

struct Problem {
    enum class Kind {
        badSyntax,     // "---x", "-=x"
        unknown,       // no such flag
        needsValue,    // the last argument, with no value after it
        takesNoValue,  // "-flag=value" for a flag without one
        unexpected,    // an operand where none is allowed
        invalid,       // the program refused the value: `message` says why
    };
    Kind kind = Kind::unknown;
    std::string_view argument;  // as given
    std::string_view name;      // the flag's name, without dashes or value
    std::string message;        // for invalid
};

struct Scan {
    bool help = false;
    std::optional<Problem> problem;
    std::vector<std::string_view> operands;
};

// Called for each flag in order, with its index in the table and its value
// (empty for a flag without one); returns why the value is refused, or
// nothing.
using Apply = std::function<std::optional<std::string>(size_t flag, std::string_view value)>;

// Pure: reads `arguments` (after the invocation name) until the end, a
// problem or a request for help.
Scan scan(std::span<const std::string_view> arguments, std::span<const Flag> table, Operands operands,
          const Apply& apply);

// Pure: how the companions word a problem, their flags written with
// `dashes` ("-" or "--"): "unknown option --x", "--x needs a value", ...
std::string problemText(const Problem& problem, std::string_view dashes);

}  // namespace flags

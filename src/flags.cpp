/*
 * Walks the arguments once from left to right with a single index, checking each flag against the
 * table and handing it to the callback as it is met. What the callback did for earlier flags
 * therefore stands when a later argument stops the scan. The views in the result point into the
 * caller's text, which must outlive it; a problem found here can then be put into words by
 * problemText.
 */
#include "flags.hpp"

#include "quoted.hpp"

namespace flags {
namespace {

std::optional<size_t> find(std::span<const Flag> table, std::string_view name) {
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].name == name) return i;
    return std::nullopt;
}

}  // namespace

Scan scan(std::span<const std::string_view> arguments, std::span<const Flag> table, Operands operands,
          const Apply& apply) {
    Scan out;
    auto problem = [&](Problem::Kind kind, std::string_view argument, std::string_view name) {
        out.problem = Problem{kind, argument, name, {}};
        return out;
    };
    size_t next = 0;
    auto operand = [&](std::string_view argument) {
        out.operands.push_back(argument);
        ++next;
    };
    while (next < arguments.size()) {
        const std::string_view argument = arguments[next];
        if (argument == "--") {
            ++next;
            break;
        }
        // A lone "-" and an empty argument are too short to be flags and count as operands.
        if (argument.size() < 2 || argument[0] != '-') {
            if (operands == Operands::refused) return problem(Problem::Kind::unexpected, argument, {});
            // The index stays on this argument, so the loop at the end collects it as the first
            // operand.
            if (operands == Operands::endFlags) break;
            operand(argument);
            continue;
        }
        std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return problem(Problem::Kind::badSyntax, argument, name);
        ++next;
        // No value differs from an empty one: "-x=" has an empty value and takes no further
        // argument, "-x" has none yet.
        std::optional<std::string_view> value;
        // The first "=" splits: "--a=b=c" is flag "a" with value "b=c".
        if (size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const std::optional<size_t> flag = find(table, name);
        if (!flag) {
            if (name == "h" || name == "help") {
                out.help = true;
                return out;
            }
            return problem(Problem::Kind::unknown, argument, name);
        }
        if (!table[*flag].takesValue && value) return problem(Problem::Kind::takesNoValue, argument, name);
        if (table[*flag].takesValue && !value) {
            if (next == arguments.size()) return problem(Problem::Kind::needsValue, argument, name);
            // The next argument is taken whatever it looks like: in "-a --" the "--" is the value
            // of "a" and does not end the flags.
            value = arguments[next++];
        }
        if (std::optional<std::string> refused = apply(*flag, value.value_or(std::string_view()))) {
            // Built here because the helper above leaves the message empty.
            out.problem = Problem{Problem::Kind::invalid, argument, name, std::move(*refused)};
            return out;
        }
    }
    // Past "--" or the first operand, everything is an operand; where
    // operands are refused, so are these.
    for (; next < arguments.size(); ++next) {
        if (operands == Operands::refused) return problem(Problem::Kind::unexpected, arguments[next], {});
        out.operands.push_back(arguments[next]);
    }
    return out;
}

std::string problemText(const Problem& problem, std::string_view dashes) {
    const std::string flag = std::string(dashes) + std::string(problem.name);
    switch (problem.kind) {
        case Problem::Kind::badSyntax: return "bad option syntax: " + std::string(problem.argument);
        case Problem::Kind::unknown: return "unknown option " + flag;
        case Problem::Kind::needsValue: return flag + " needs a value";
        case Problem::Kind::takesNoValue: return flag + " takes no value";
        case Problem::Kind::unexpected: return "unexpected argument " + quoted(problem.argument);
        case Problem::Kind::invalid: return problem.message;
    }
    return problem.message;
}

}  // namespace flags

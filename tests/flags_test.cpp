// The command-line engine every program uses: a table of cases, each a
// command line read in one operand mode and what came of it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "flags.hpp"

namespace {

using flags::Operands;
using Kind = flags::Problem::Kind;

// A flag with no second field takes a value, as "name" does; the false on "quiet" makes it a
// switch, so "-quiet=1" is a problem. The index handed to the callback in outcome() counts in this
// table.
constexpr std::array<flags::Flag, 2> table{{{"name"}, {"quiet", false}}};

// What a scan came to, as one line: the flags applied, the operands, help
// or the problem.
std::string outcome(std::vector<std::string_view> arguments, Operands operands) {
    // Filled by the callback while the scan is still running, so flags applied before a problem
    // stay in the line: "-quiet x" with operands refused gives "quiet= unexpected:".
    std::string applied;
    const flags::Scan scan = flags::scan(arguments, table, operands, [&](size_t flag, std::string_view value) {
        // Returned text refuses the value and an empty optional accepts it. The refusal ends the
        // scan: after "-name bad" the "-quiet" that follows is not applied.
        if (value == "bad") return std::optional<std::string>("refused");
        applied.append(table[flag].name).append("=").append(value).append(" ");
        return std::optional<std::string>();
    });
    std::string out = applied;
    for (std::string_view operand : scan.operands) out.append("[").append(operand).append("] ");
    if (scan.help) out += "help";
    if (scan.problem) {
        // The kind is the index into these names, so they must stand in the order of Kind's
        // enumerators.
        static const char* const kinds[] = {"badSyntax",    "unknown",    "needsValue",
                                            "takesNoValue", "unexpected", "invalid"};
        out += kinds[static_cast<int>(scan.problem->kind)];
        out += ':';
        // For an unexpected operand the name is empty, which is why those cases end at the colon.
        out += scan.problem->name;
    }
    return out;
}

TEST(Flags, EveryFormInEveryOperandMode) {
    struct Case {
        std::vector<std::string_view> arguments;
        Operands operands;
        std::string outcome;
    };
    // Each applied flag and each operand leaves a trailing blank, so a line that ends well has one
    // too. "-name=" carries an empty value of its own, so the "x" after it is an operand. With
    // endFlags the first operand makes "-quiet" an operand as well, while with mixed it is still
    // applied.
    const std::vector<Case> cases{
        {{"-name", "a", "--name=b", "-quiet"}, Operands::endFlags, "name=a name=b quiet= "},
        {{"-name", "-quiet"}, Operands::endFlags, "name=-quiet "},  // a value may look like a flag
        {{"-name=", "x"}, Operands::endFlags, "name= [x] "},
        {{"x", "-quiet"}, Operands::endFlags, "[x] [-quiet] "},
        {{"-", "-quiet"}, Operands::endFlags, "[-] [-quiet] "},
        {{"--", "-quiet"}, Operands::endFlags, "[-quiet] "},
        {{"x", "-quiet", "y"}, Operands::mixed, "quiet= [x] [y] "},
        {{"--", "-quiet"}, Operands::mixed, "[-quiet] "},
        {{"-quiet", "x"}, Operands::refused, "quiet= unexpected:"},
        {{"--", "x"}, Operands::refused, "unexpected:"},
        {{"-h", "-nope"}, Operands::endFlags, "help"},
        {{"--help"}, Operands::mixed, "help"},
        {{"---name"}, Operands::endFlags, "badSyntax:-name"},
        {{"-=x"}, Operands::endFlags, "badSyntax:=x"},
        {{"-nope"}, Operands::endFlags, "unknown:nope"},
        {{"-name"}, Operands::endFlags, "needsValue:name"},
        {{"-quiet=1"}, Operands::endFlags, "takesNoValue:quiet"},
        {{"-name", "bad", "-quiet"}, Operands::endFlags, "invalid:name"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (std::string_view a : c.arguments) line += std::string(a) + " ";
        EXPECT_EQ(outcome(c.arguments, c.operands), c.outcome) << line;
    }
}

}  // namespace

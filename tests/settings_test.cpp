/*
 * Checks how command-line arguments become settings, or an error or help text. The tests hand
 * argument lists to parseArguments through one helper that fixes the program name, then look at
 * the kind of outcome and at its settings or diagnostics. The usage listing is written out once
 * and compared byte for byte wherever an error or a help request prints it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "settings.hpp"

namespace {

ParseOutcome parse(std::vector<std::string_view> arguments) { return parseArguments(arguments, "resolvload"); }

// Has to match the program's own listing to the byte, including the four spaces and the tab before
// each description. A new option or a changed default has to be entered here too, or the error and
// help tests fail.
const std::string listing =
    "Usage of resolvload:\n"
    "  -c int\n"
    "    \tConnections (default 100)\n"
    "  -d int\n"
    "    \tDuration(s)\n"
    "  -host string\n"
    "    \tResolve host\n"
    "  -l int\n"
    "    \tLimit(ms)\n";

TEST(Options, NoArgumentsGiveTheDefaults) {
    ParseOutcome outcome = parse({});
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::run);
    EXPECT_EQ(outcome.settings.host, "");
    EXPECT_EQ(outcome.settings.connections, 100);
    EXPECT_EQ(outcome.settings.duration, 0);
    EXPECT_EQ(outcome.settings.limit, 0);
}

TEST(Options, EverySyntaxFormSetsTheValue) {
    struct Case {
        std::vector<std::string_view> arguments;
        int64_t connections;
    };
    // The prefix picks the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8, so "010" is
    // 8. An underscore may stand between digits or right after the prefix. When an option is
    // repeated the last one wins, and both "--" and a lone "-" end the options, so the 9 after
    // them is not read.
    const std::vector<Case> cases{
        {{"-c=50"}, 50},
        {{"-c", "50"}, 50},
        {{"--c", "50"}, 50},
        {{"--c=50"}, 50},
        {{"-c", "0x10"}, 16},
        {{"-c", "0X1f"}, 31},
        {{"-c", "010"}, 8},
        {{"-c", "0o17"}, 15},
        {{"-c", "0b101"}, 5},
        {{"-c", "0B11"}, 3},
        {{"-c", "1_000"}, 1000},
        {{"-c", "0x_10"}, 16},
        {{"-c", "+7"}, 7},
        {{"-c", "-5"}, -5},
        {{"-c", "0"}, 0},
        {{"-c", "5", "-c", "7"}, 7},
        {{"-c", "-9223372036854775808"}, INT64_MIN},
        {{"-c", "9223372036854775807"}, INT64_MAX},
        {{"-c", "5", "--", "-c", "9"}, 5},
        {{"-c", "5", "-", "-c", "9"}, 5},
    };
    for (const Case& c : cases) {
        ParseOutcome outcome = parse(c.arguments);
        ASSERT_EQ(outcome.kind, ParseOutcome::Kind::run) << c.arguments[0] << " " << outcome.diagnostics;
        EXPECT_EQ(outcome.settings.connections, c.connections) << c.arguments.back();
    }
}

TEST(Options, HostAndTheOtherIntegers) {
    ParseOutcome outcome = parse({"-host", "example.test", "-d", "3", "--l=250"});
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::run);
    EXPECT_EQ(outcome.settings.host, "example.test");
    EXPECT_EQ(outcome.settings.duration, 3);
    EXPECT_EQ(outcome.settings.limit, 250);

    EXPECT_EQ(parse({"-host="}).settings.host, "");
    EXPECT_EQ(parse({"-host", "-c"}).settings.host, "-c");  // the next argument, whatever it looks like
    // Only the first equals sign separates the name from the value.
    EXPECT_EQ(parse({"-host=a=b"}).settings.host, "a=b");
}

TEST(Options, ParsingStopsAtTheFirstNonOption) {
    // The bare word is not taken as the host, and the options after it are passed over without an
    // error.
    ParseOutcome outcome = parse({"example.test", "-c", "5"});
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::run);
    EXPECT_EQ(outcome.settings.host, "");
    EXPECT_EQ(outcome.settings.connections, 100);
}

TEST(Options, ErrorsGiveTheMessageThenTheListing) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string message;
    };
    // Messages show the option with one dash, however it was typed, and leave out its value. "08"
    // fails because 8 is no octal digit. The twenty nines overflow before the "x" is reached, so
    // the range error is the one given. Quotes, backslashes, control characters and bytes that are
    // not UTF-8 are escaped in the quoted value, while a valid accented letter stays as it is.
    const std::vector<Case> cases{
        {{"-c"}, "flag needs an argument: -c"},
        {{"-host"}, "flag needs an argument: -host"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"---c"}, "bad flag syntax: ---c"},
        {{"-=5"}, "bad flag syntax: -=5"},
        {{"-c", "abc"}, "invalid value \"abc\" for flag -c: parse error"},
        {{"-c", ""}, "invalid value \"\" for flag -c: parse error"},
        {{"-c", "+"}, "invalid value \"+\" for flag -c: parse error"},
        {{"-c", "0x"}, "invalid value \"0x\" for flag -c: parse error"},
        {{"-c", "1__0"}, "invalid value \"1__0\" for flag -c: parse error"},
        {{"-c", "_1"}, "invalid value \"_1\" for flag -c: parse error"},
        {{"-c", "1_"}, "invalid value \"1_\" for flag -c: parse error"},
        {{"-c", "08"}, "invalid value \"08\" for flag -c: parse error"},
        {{"-c", "1.5"}, "invalid value \"1.5\" for flag -c: parse error"},
        {{"-d", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -d: value out of range"},
        {{"-l", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -l: value out of range"},
        {{"-c", "99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -c: value out of range"},
        {{"-c", "a\"b\\\t\x01\xff"}, "invalid value \"a\\\"b\\\\\\t\\x01\\xff\" for flag -c: parse error"},
        {{"-c", "caf\xc3\xa9"}, "invalid value \"caf\xc3\xa9\" for flag -c: parse error"},
    };
    for (const Case& c : cases) {
        ParseOutcome outcome = parse(c.arguments);
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::error) << c.message;
        EXPECT_EQ(outcome.diagnostics, c.message + "\n" + listing);
    }
}

TEST(Options, HelpPrintsOnlyTheListing) {
    // Help ends the parsing where it stands: the unknown -x after it raises no error. A value
    // given to it, as in "-help=yes", makes no difference.
    for (std::string_view help : {"-h", "-help", "--h", "--help", "-help=yes"}) {
        ParseOutcome outcome = parse({"-c", "5", help, "-x"});
        EXPECT_EQ(outcome.kind, ParseOutcome::Kind::help) << help;
        EXPECT_EQ(outcome.diagnostics, listing);
    }
}

TEST(Options, ListingNamesTheProgramAsInvoked) {
    // The 28 characters cover the first line and the space that opens the next. The name is
    // printed with its path, as given.
    EXPECT_EQ(usageText("./bin/resolvload").substr(0, 28), "Usage of ./bin/resolvload:\n ");
}

}  // namespace

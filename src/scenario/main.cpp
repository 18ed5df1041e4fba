// resolvload-scenario: runs a scenario (a mix of names, stages of slots or
// of rates) through the same load engine as resolvload, and reports it as
// resolvload does, with its stages and names beside.
#include <algorithm>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "run/shell.hpp"
#include "scenario/figures.hpp"
#include "scenario/run.hpp"

int main(int argc, char** argv) {
    Shell shell("resolvload-scenario");
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    const scenario::Command command = scenario::parseArguments(arguments);
    if (command.kind == scenario::Command::Kind::help) {
        writeAll(1, scenario::usage());
        return 0;
    }
    if (command.kind == scenario::Command::Kind::error) {
        writeAll(2, command.diagnostics);
        return 2;
    }
    return scenario::carryOut(command, shell);
}

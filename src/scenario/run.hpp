#pragma once
// A scenario's run in the program shell: its file read and checked, its
// plan, its load laid out and run, its figures and verdict after the
// report.
#include "run/shell.hpp"
#include "scenario/figures.hpp"

namespace scenario {

// Carries out `command` (a run or a plan): the status to end with, where
// the program does not end inside.
int carryOut(const Command& command, Shell& shell);

}  // namespace scenario

#pragma once
// SIGINT and SIGTERM over the life of a run. Before the run and after its
// report a signal ends the process at once, removing a file it was in the
// middle of replacing; during the run the first one ends the run as its
// timer would (its report follows) and a second ends the process at once.
// The exit status is 128 + the number of the signal that ended the run,
// or of the one that ended the process where none did. A signal that was
// ignored when the process started (a background job of a shell without
// job control) stays ignored throughout.
namespace interrupts {

// At start, before any other thread: from here on a signal ends the
// process at once.
void install();

// The run begins: the first signal from now on is written to the returned
// eventfd (its number as the count) instead of ending the process; -1
// where no eventfd can be had, and signals then end the process at once.
int beginRun();

// The run has ended: from here on a signal ends the process at once.
void endRun();

}  // namespace interrupts

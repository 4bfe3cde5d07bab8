// The program's entry: the process set up for a run, the run, and the one exit point.
#pragma once

#include <string>
#include <vector>

#include "core/run_state.hpp"

namespace morvane {

// Runs the program with `settings` and gives the process's exit status. Arguments are ignored:
// when any are given, a warning says so and names them first. Sets up the console
// (terminal::ConsoleSession) and libcurl (http::GlobalInit) for the rest of the process: they are
// undone only at its exit, after the run's HTTP clients are gone. Makes an interrupt remove the
// temporary files of transfers in progress (temp_files::remove_on_interrupt), then runs the run
// driver (`run`). When a failed download stops the run, writes the fatal line, the time-stamped
// reason, last on standard error, and gives 1; otherwise 0. Call once per process, from main:
// the shipped program with the default settings, the tests' build with theirs.
int entry(const RunSettings& settings, const std::vector<std::string>& arguments = {});

}  // namespace morvane

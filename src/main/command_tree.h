#pragma once

#include "main/app.h"

namespace kelvaro {

// The program: loads the settings (unless the command line is exactly `version`), starts error
// tracking when a DSN is set, parses the command line and runs the chosen command. Returns the exit
// status: 0, or 1 after writing the error as one line of the process log.
int Run(int argc, const char* const* argv, const Paths& paths);

}  // namespace kelvaro

#pragma once

#include <string>
#include <vector>

#include "main/app.h"

namespace kelvaro {

// The program: loads the settings (unless the command line is exactly `version`), starts error
// tracking when a DSN is set, parses `args` (the whole command line, the program's name first) and
// runs the chosen command with the pieces of `app`. Returns the exit status: 0, or 1 after writing
// the error as one line of the process log. Call it once per App; `start` leaves its tasks running
// when it returns, so that App must then live until the process ends.
int Run(App& app, const std::vector<std::string>& args);

}  // namespace kelvaro

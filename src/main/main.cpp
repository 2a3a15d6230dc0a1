#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/time/clock.h"
#include "common/text_sink.h"
#include "main/app.h"
#include "main/build_config.h"
#include "main/command_tree.h"

int main(int argc, char** argv) {
  kelvaro::FdSink standardOutput(1);
  kelvaro::FdSink standardError(2);
  kelvaro::RealClock clock;
  kelvaro::App app({standardOutput, standardError, std::cin, clock, {kelvaro::build::kConfigFolder, kelvaro::build::kLogFile}});
  // std::exit ends the process without destroying the objects above: the service does not wait for
  // its tasks, which may still be using them while the process ends.
  std::exit(kelvaro::Run(app, std::vector<std::string>(argv, argv + argc)));
}

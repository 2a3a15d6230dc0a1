// The kelvaro program for binary-level tests: its configuration folder and log file come from the
// test that starts it, so that no test touches the machine's real paths.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/time/clock.h"
#include "common/text_sink.h"
#include "main/app.h"
#include "main/command_tree.h"

int main(int argc, char** argv) {
  const char* folder = std::getenv("KELVARO_TEST_CONFIG_DIR");
  const char* log = std::getenv("KELVARO_TEST_LOG_FILE");
  if (folder == nullptr || log == nullptr) {
    std::fputs("KELVARO_TEST_CONFIG_DIR and KELVARO_TEST_LOG_FILE must name a sandbox\n", stderr);
    return 2;
  }
  kelvaro::FdSink standardOutput(1);
  kelvaro::FdSink standardError(2);
  kelvaro::RealClock clock;
  kelvaro::App app({standardOutput, standardError, std::cin, clock, {folder, log}});
  // As in the real program: the service's tasks may outlive main, so nothing here is destroyed.
  std::exit(kelvaro::Run(app, std::vector<std::string>(argv, argv + argc)));
}

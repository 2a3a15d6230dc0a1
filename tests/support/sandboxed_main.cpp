// The kelvaro program for binary-level tests: its configuration folder and log file come from the
// test that starts it, so that no test touches the machine's real paths.
#include <cstdio>
#include <cstdlib>

#include "main/command_tree.h"

int main(int argc, char** argv) {
  const char* folder = std::getenv("KELVARO_TEST_CONFIG_DIR");
  const char* log = std::getenv("KELVARO_TEST_LOG_FILE");
  if (folder == nullptr || log == nullptr) {
    std::fputs("KELVARO_TEST_CONFIG_DIR and KELVARO_TEST_LOG_FILE must name a sandbox\n", stderr);
    return 2;
  }
  return kelvaro::Run(argc, argv, {folder, log});
}

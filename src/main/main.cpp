#include "main/build_config.h"
#include "main/command_tree.h"

int main(int argc, char** argv) {
  return kelvaro::Run(argc, argv, {kelvaro::build::kConfigFolder, kelvaro::build::kLogFile});
}

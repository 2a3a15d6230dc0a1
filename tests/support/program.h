#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvaro::testing {

// What a finished run of the program gave.
struct ProgramResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs the sandboxed kelvaro with `args`, its configuration folder `configFolder` and its log file
// `logFile`, feeding `input` on standard input (then closing it). A run that takes longer than
// `limit` is killed and fails the test.
ProgramResult RunKelvaro(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                         const std::string& input = "", const std::filesystem::path& logFile = "/nonexistent/kelvaro.log",
                         std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace kelvaro::testing

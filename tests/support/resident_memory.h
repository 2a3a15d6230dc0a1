#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kelvaro::test {

// Resident memory of the process `pid` (this one when none), from its /proc status ("VmRSS", "VmHWM"),
// in bytes; -1 when unknown.
inline long ResidentBytes(std::string_view field, int pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1) * 1024;
    }
  }
  return -1;
}

// Starts a new peak of resident memory (Linux: "5" to clear_refs); false when the system refuses.
inline bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// Whether resident memory tells what the program holds: under the sanitizers every byte the
// program touches costs shadow memory as well.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryMeansBody = false;
#else
inline constexpr bool kResidentMemoryMeansBody = true;
#endif

}  // namespace kelvaro::test

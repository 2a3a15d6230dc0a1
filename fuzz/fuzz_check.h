#pragma once

// What every fuzz target shares: the input as text, and the check that turns a broken property into
// a crash that libFuzzer (or the replay program) reports with the input that caused it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvaro::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the process when `holds` is false; `what` names the property that broke.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace kelvaro::fuzz

// --- The entry point every target defines ---

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

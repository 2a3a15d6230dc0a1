#pragma once

#include <chrono>
#include <string>

namespace kelvaro {

// Formats `when` in the machine's local time zone with strftime's `format`.
std::string FormatLocalTime(std::chrono::system_clock::time_point when, const char* format);

// "2026-12-15 14:03:09": the form of the service's event and start-up lines.
inline std::string EventTimestamp(std::chrono::system_clock::time_point when) {
  return FormatLocalTime(when, "%Y-%m-%d %H:%M:%S");
}

}  // namespace kelvaro

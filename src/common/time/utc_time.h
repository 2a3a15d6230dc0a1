#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvaro {

// "2026-12-17T21:53:00Z": the time in UTC, to the whole second below it, as the service's files,
// reports and wire texts show times. Whole seconds reach far beyond the clock's own range.
std::string UtcText(std::chrono::sys_seconds when);
std::string UtcText(std::chrono::system_clock::time_point when);

// "2026-12-17T21:53:00.123Z": the same to the millisecond below it.
std::string UtcTextMillis(std::chrono::system_clock::time_point when);

// The time of a text of UtcText's form; only that form is read, and no time before 1970 (such a
// time would not be written back the same). Fails with a reason that quotes the text.
[[nodiscard]] Result<std::chrono::sys_seconds> ParseUtcText(std::string_view text);

}  // namespace kelvaro

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaro::server::http {

// The longest text of a request (its method, its path and query) that a log line shows, in bytes
// of its printable form; a longer one is cut and ends with kCutMark.
constexpr size_t kMaxLoggedText = 256;
constexpr std::string_view kCutMark = "...[cut]";

// The printable form of `text` (PrintableText), cut after at most kMaxLoggedText bytes, never
// inside an escape or a UTF-8 character, and then marked with kCutMark.
[[nodiscard]] std::string LoggedText(std::string_view text);

// How many requests each second may be logged. A second starts with the first request after the
// previous second ended; past the budget, the requests of that second are only counted, and the
// count is told once the second is over. Not thread-safe: the endpoint's serving task owns it.
class RequestLogBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kLinesPerSecond = 50;

  explicit RequestLogBudget(size_t linesPerSecond = kLinesPerSecond) : linesPerSecond_(linesPerSecond) {}

  // The number of requests that were not logged in a second that is over by `now`, to be told in
  // one line; 0 when there is none to tell. Each count is given once.
  [[nodiscard]] uint64_t TakeUnlogged(TimePoint now);
  // Whether the request that comes at `now` is logged; when not, it is counted. Take the count of
  // an ended second first (TakeUnlogged), or it joins the new second's.
  [[nodiscard]] bool Admit(TimePoint now);

 private:
  const size_t linesPerSecond_;
  TimePoint secondStart_{};
  size_t logged_ = 0;      // in the second that began at secondStart_
  uint64_t unlogged_ = 0;  // the same
};

// "N requests not logged": the line that stands for the requests a second could not log.
[[nodiscard]] std::string UnloggedLine(uint64_t count);

}  // namespace kelvaro::server::http

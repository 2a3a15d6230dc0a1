#pragma once

#include <chrono>
#include <string_view>

namespace kelvaro::tracking {

// The error-tracking service as the rest of the program sees it. Reports are queued and delivered
// in the background; Flush waits for them. Thread-safe.
class IErrorTracker {
 public:
  virtual ~IErrorTracker() = default;
  // Queues one exception event whose value is `message`.
  virtual void CaptureException(std::string_view message) = 0;
  // Waits until every queued event is delivered or `limit` has passed; true when all went out.
  virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

// What the program uses when no DSN is configured: reports go nowhere and nothing is contacted.
class NoErrorTracker final : public IErrorTracker {
 public:
  void CaptureException(std::string_view) override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// The wait after every report of a failure.
inline constexpr std::chrono::milliseconds kReportFlushLimit{2000};

}  // namespace kelvaro::tracking

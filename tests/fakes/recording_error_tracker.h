#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/error_tracker.h"

namespace kelvaro::testing {

// Records every call as "capture <message>" or "flush <milliseconds>", in order. Thread-safe.
class RecordingErrorTracker final : public tracking::IErrorTracker {
 public:
  void CaptureException(std::string_view message) override {
    const std::scoped_lock lock(mutex_);
    events_.push_back("capture " + std::string(message));
  }
  bool Flush(std::chrono::milliseconds limit) override {
    const std::scoped_lock lock(mutex_);
    events_.push_back("flush " + std::to_string(limit.count()));
    return true;
  }
  std::vector<std::string> Events() const {
    const std::scoped_lock lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

}  // namespace kelvaro::testing

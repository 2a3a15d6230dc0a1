#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/error_tracker.h"

namespace kelvaro::test {

// The tests' error tracker: records every call, in order. Thread-safe.
class RecordingErrorTracker final : public tracking::IErrorTracker {
 public:
  void CaptureException(std::string_view message) override {
    const std::scoped_lock lock(mutex_);
    events_.push_back("capture " + std::string(message));
    reports_.emplace_back(message);
  }
  bool Flush(std::chrono::milliseconds limit) override {
    const std::scoped_lock lock(mutex_);
    events_.push_back("flush " + std::to_string(limit.count()));
    flushes_.push_back(limit);
    return true;
  }
  // Every call as "capture <message>" or "flush <milliseconds>".
  std::vector<std::string> Events() const {
    const std::scoped_lock lock(mutex_);
    return events_;
  }
  // The messages captured.
  std::vector<std::string> Reports() const {
    const std::scoped_lock lock(mutex_);
    return reports_;
  }
  // The limits of the flushes asked for.
  std::vector<std::chrono::milliseconds> Flushes() const {
    const std::scoped_lock lock(mutex_);
    return flushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;                 // guarded by mutex_
  std::vector<std::string> reports_;                // guarded by mutex_
  std::vector<std::chrono::milliseconds> flushes_;  // guarded by mutex_
};

}  // namespace kelvaro::test

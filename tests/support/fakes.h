#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "tracking/error_tracker.h"

namespace kelvaro::testing {

// A clock whose waits return at once; it records every wait it was asked for.
class FakeClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + std::chrono::hours(12);
  }
  void Sleep(std::chrono::nanoseconds duration) override {
    const std::scoped_lock lock(mutex_);
    sleeps_.push_back(duration);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    const std::scoped_lock lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// An error tracker that keeps what it was given.
class FakeTracker final : public tracking::IErrorTracker {
 public:
  void CaptureException(std::string_view message) override {
    const std::scoped_lock lock(mutex_);
    reports_.emplace_back(message);
  }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::vector<std::string> Reports() const {
    const std::scoped_lock lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

}  // namespace kelvaro::testing

#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace kelvaro::test {

// A clock whose waits return at once; it records every wait it was asked for. It always reads
// 2026-12-15 12:00:00 on the machine's local clock, so printed local times are the same in any zone.
class FakeClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return noon_; }
  void Sleep(std::chrono::nanoseconds duration) override {
    const std::scoped_lock lock(mutex_);
    sleeps_.push_back(duration);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    const std::scoped_lock lock(mutex_);
    return sleeps_;
  }

 private:
  // Worked out once: mktime reads the time zone on every call, under a lock of the C library that a
  // thread sanitizer cannot see, so calls from several tasks would look like a race.
  static std::chrono::system_clock::time_point localNoon() {
    std::tm noon{};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 12 - 1;
    noon.tm_mday = 15;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&noon));
  }

  const std::chrono::system_clock::time_point noon_ = localNoon();
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace kelvaro::test

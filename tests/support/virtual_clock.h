#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/clock.h"

namespace kelvaro::test {

// A clock for a whole service in one test, on which time passes only by the waits it lets go: it
// reads kStart plus the length of every wait that has ended, so that the ages the service reports
// follow its waits exactly. A wait ends when the test lets it (Step, as StepClock), or when its stop
// is requested. A wait of `longest` or more (a suspension window that outlasts the test) is not
// counted by WaitForSleeps and ends only when its stop is requested.
class VirtualClock final : public IClock {
 public:
  // 2026-12-15T12:00:00Z.
  static constexpr std::chrono::sys_seconds kStart{std::chrono::seconds(1797336000)};

  explicit VirtualClock(std::chrono::nanoseconds longest = std::chrono::minutes(1)) : longest_(longest) {}

  std::chrono::system_clock::time_point Now() const override {
    const std::scoped_lock lock(mutex_);
    return kStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }

  void Sleep(std::chrono::nanoseconds duration) override { SleepUnless(duration, std::stop_token{}); }

  void SleepUnless(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (duration >= longest_) {
      changed_.wait(lock, stop, [] { return false; });
      return;
    }
    sleeps_.push_back(duration);
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [this] { return granted_ > 0; })) return;
    --granted_;
    elapsed_ += duration;
  }

  // Lets one wait (the current one, or the next one to begin) end.
  void Step() {
    {
      const std::scoped_lock lock(mutex_);
      ++granted_;
    }
    changed_.notify_all();
  }

  // Waits until `n` waits have begun; false after 10 seconds.
  bool WaitForSleeps(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= n; });
  }

  size_t SleepCount() const {
    const std::scoped_lock lock(mutex_);
    return sleeps_.size();
  }

 private:
  const std::chrono::nanoseconds longest_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;  // guarded by mutex_
  std::chrono::nanoseconds elapsed_{0};           // guarded by mutex_
  int granted_ = 0;                               // guarded by mutex_
};

}  // namespace kelvaro::test

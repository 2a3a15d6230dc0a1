#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/time/clock.h"

namespace kelvaro::test {

// 2026-12-15T12:00:00Z.
inline constexpr std::chrono::sys_seconds kClockStart{std::chrono::seconds(1797336000)};

// 2026-12-15 12:00:00 on the machine's local clock, so that printed local times read the same in any zone.
inline std::chrono::system_clock::time_point LocalNoon() {
  std::tm noon{};
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 12 - 1;
  noon.tm_mday = 15;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&noon));
}

struct StepClockOptions {
  std::chrono::system_clock::time_point start = kClockStart;
  // Every wait ends at once from the start, as after Open().
  bool open = false;
  // A wait this long or longer (a suspension window that outlasts the test) is not recorded and
  // ends only when its stop is requested.
  std::chrono::nanoseconds longest = std::chrono::nanoseconds::max();
};

// The one test clock. Each wait is recorded and blocks until the test grants it with Step(), or
// returns at once once the clock is open. It reads `start` plus the length of every wait that Step()
// let go, so that ages follow the waits exactly; waits that pass because the clock is open take no
// time, so a clock that is open from the start always reads `start`. SleepUnless also ends when its
// stop is requested, as the real one does. After Step(), WaitForSleeps(n + 1) tells that the task
// has done its round and is waiting again, so that the test can look at what the round did.
class StepClock final : public IClock {
 public:
  explicit StepClock(StepClockOptions options = {})
      : start_(options.start), longest_(options.longest), open_(options.open) {}

  std::chrono::system_clock::time_point Now() const override {
    const std::scoped_lock lock(mutex_);
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }

  void Sleep(std::chrono::nanoseconds duration) override { SleepUnless(duration, std::stop_token{}); }

  void SleepUnless(std::chrono::nanoseconds duration, std::stop_token stop) override {
    if (stop.stop_requested()) return;
    std::unique_lock lock(mutex_);
    if (duration >= longest_) {
      changed_.wait(lock, stop, [] { return false; });
      return;
    }
    sleeps_.push_back(duration);
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [this] { return open_ || granted_ > 0; })) return;
    if (open_) return;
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

  // Lets every wait, now and later, end at once.
  void Open() {
    {
      const std::scoped_lock lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  // Waits until `n` waits have begun; false after 10 seconds.
  bool WaitForSleeps(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= n; });
  }

  std::vector<std::chrono::nanoseconds> Sleeps() const {
    const std::scoped_lock lock(mutex_);
    return sleeps_;
  }

 private:
  const std::chrono::system_clock::time_point start_;
  const std::chrono::nanoseconds longest_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;  // guarded by mutex_
  std::chrono::nanoseconds elapsed_{0};           // guarded by mutex_
  int granted_ = 0;                               // guarded by mutex_
  bool open_;                                     // guarded by mutex_
};

}  // namespace kelvaro::test

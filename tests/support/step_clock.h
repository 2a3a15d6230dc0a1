#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/clock.h"

namespace kelvaro::test {

// A clock for jobs that run on their own task: each wait is recorded and blocks until the test
// grants it with Step(), or returns at once after Open(). SleepUnless also ends when its stop is
// requested, as the real one does. After Step(), WaitForSleeps(n + 1) tells that the task has done
// its round and is waiting again, so that the test can look at what the round did.
class StepClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }

  void Sleep(std::chrono::nanoseconds duration) override { SleepUnless(duration, std::stop_token{}); }

  void SleepUnless(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [this] { return open_ || granted_ > 0; })) return;
    if (!open_) --granted_;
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
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;  // guarded by mutex_
  int granted_ = 0;                               // guarded by mutex_
  bool open_ = false;                             // guarded by mutex_
};

}  // namespace kelvaro::test

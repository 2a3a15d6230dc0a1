#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelvaro {

// Time and waiting, behind an interface so that tests can shorten every wait of the service.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Blocks the calling task for `duration` (no wait for zero or less).
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
  // Like Sleep, but returns early once `stop` is requested. Owners use it so that their
  // destructors need not wait out a long period; it is not how the service reacts to a signal.
  virtual void SleepUnless(std::chrono::nanoseconds duration, std::stop_token stop) {
    if (!stop.stop_requested()) Sleep(duration);
  }
};

class RealClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
  }
  void SleepUnless(std::chrono::nanoseconds duration, std::stop_token stop) override {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    wakeUp.wait_for(lock, stop, duration, [] { return false; });
  }
};

}  // namespace kelvaro

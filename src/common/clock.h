#pragma once

#include <chrono>
#include <thread>

namespace kelvaro {

// Time and waiting, behind an interface so that tests can shorten every wait of the service.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Blocks the calling task for `duration` (no wait for zero or less).
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

class RealClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
  }
};

}  // namespace kelvaro

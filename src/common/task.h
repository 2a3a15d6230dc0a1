#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"

namespace kelvaro {

// Starts tasks (threads), behind an interface so that tests can make a start fail at any one place.
// The system may refuse a thread (too many, no memory): that is an error the caller handles, never
// a crash. Safe to call from several tasks at once.
class ITaskStarter {
 public:
  virtual ~ITaskStarter() = default;
  // Runs `task` on a new thread and returns it (joinable), or fails with "cannot start a task: ..."
  // when the system refuses; `task` is then not run.
  [[nodiscard]] virtual Result<std::thread> Start(std::function<void()> task) = 0;
};

class SystemTaskStarter final : public ITaskStarter {
 public:
  Result<std::thread> Start(std::function<void()> task) override {
    try {
      return std::thread(std::move(task));
    } catch (const std::system_error& e) {
      return Fail(std::string("cannot start a task: ") + e.what());
    }
  }
};

}  // namespace kelvaro

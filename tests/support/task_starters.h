#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "common/task.h"

namespace kelvaro::test {

// Starts tasks as the system does, except the starts (numbered from 1, in the order they are asked
// for) that `refuse` picks: those fail as they do when the system has no thread to give.
class RefusingTaskStarter final : public ITaskStarter {
 public:
  explicit RefusingTaskStarter(std::function<bool(size_t)> refuse) : refuse_(std::move(refuse)) {}

  Result<std::thread> Start(std::function<void()> task) override {
    if (refuse_(++starts_)) return Fail("cannot start a task: Resource temporarily unavailable");
    return system_.Start(std::move(task));
  }

  // How many starts were asked for, refused ones included.
  size_t Starts() const { return starts_.load(); }

 private:
  const std::function<bool(size_t)> refuse_;
  std::atomic<size_t> starts_{0};
  SystemTaskStarter system_;
};

}  // namespace kelvaro::test

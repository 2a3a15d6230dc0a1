#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

#include "common/clock.h"

namespace kelvaro::server {

// Polls one file's size and modification time and calls back when either changed. Uses the file's
// metadata only. At most one callback per interval; the callback runs on the watcher's own task.
class SubscriptionsWatcher {
 public:
  // Every wait between two looks at the file goes through `clock`, which must outlive the watcher.
  explicit SubscriptionsWatcher(IClock& clock, std::chrono::nanoseconds interval = std::chrono::seconds(1))
      : clock_(clock), interval_(interval) {}
  ~SubscriptionsWatcher();
  SubscriptionsWatcher(const SubscriptionsWatcher&) = delete;
  SubscriptionsWatcher& operator=(const SubscriptionsWatcher&) = delete;

  // Starts watching `path` until `context` is done (or the watcher is destroyed) and returns at once;
  // true when it did. When the file cannot be examined now, or no task can be started, nothing is
  // started and nothing is said.
  // Call at most once.
  bool ObserveFileChanges(std::stop_token context, std::filesystem::path path, std::function<void()> callback);

 private:
  IClock& clock_;
  const std::chrono::nanoseconds interval_;
  std::stop_source stop_;  // ends the task (and its wait) when the watcher goes away
  std::thread task_;
};

}  // namespace kelvaro::server

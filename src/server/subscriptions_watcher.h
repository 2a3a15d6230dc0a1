#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

#include "common/time/clock.h"

namespace kelvaro::server {

// Polls one file's size and modification time and calls back when either changed (or, on demand,
// its status). Uses the file's metadata only. At most one callback per interval; the callback runs on the watcher's own task.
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

  // While on, a change of the file's status alone (its mode, owner or group, or another file put in
  // its place with the same size and time, as the file's change time shows) calls back too. The
  // reader turns it on while it could not use the file, so that a fix of the file's permissions is
  // seen; off at first. Thread-safe; the callback may call it.
  void AlsoOnStatusChange(bool on) { statusChanges_.store(on); }

 private:
  IClock& clock_;
  const std::chrono::nanoseconds interval_;
  std::atomic<bool> statusChanges_{false};
  std::stop_source stop_;  // ends the task (and its wait) when the watcher goes away
  std::thread task_;
};

}  // namespace kelvaro::server

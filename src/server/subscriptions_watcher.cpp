#include "server/subscriptions_watcher.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace kelvaro::server {
namespace {

struct FileInfo {
  off_t size = 0;
  timespec modified{};
  // The file's status: its change time, and which file it is (a file put in its place within the
  // clock's granularity shows only by that).
  timespec statusChanged{};
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<FileInfo> examine(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{st.st_size, st.st_mtim, st.st_ctim, st.st_dev, st.st_ino};
}

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool changed(const FileInfo& before, const FileInfo& now) {
  return before.size != now.size || !same(before.modified, now.modified);
}

bool statusChanged(const FileInfo& before, const FileInfo& now) {
  return !same(before.statusChanged, now.statusChanged) || before.device != now.device || before.inode != now.inode;
}

}  // namespace

SubscriptionsWatcher::~SubscriptionsWatcher() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
}

bool SubscriptionsWatcher::ObserveFileChanges(std::stop_token context, std::filesystem::path path,
                                              std::function<void()> callback) {
  const std::optional<FileInfo> first = examine(path);
  if (!first) return false;
  // No task to be had: nothing is watched, as for a file that cannot be examined.
  try {
    task_ = std::thread([this, context, path = std::move(path), callback = std::move(callback), last = *first,
                         stop = stop_.get_token()]() mutable {
      while (!context.stop_requested() && !stop.stop_requested()) {
        // Only the watcher's end cuts the wait short; a done context is seen after it.
        clock_.SleepUnless(interval_, stop);
        if (stop.stop_requested()) return;
        // A file that is missing for the moment is skipped; it counts as changed when it comes back.
        const std::optional<FileInfo> now = examine(path);
        if (!now) continue;
        if (!changed(last, *now) && !(statusChanges_.load() && statusChanged(last, *now))) continue;
        last = *now;
        callback();
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace kelvaro::server

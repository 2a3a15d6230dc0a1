#include "server/subscriptions_watcher.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace kelvaro::server {
namespace {

struct FileInfo {
  off_t size = 0;
  timespec modified{};
};

std::optional<FileInfo> examine(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{st.st_size, st.st_mtim};
}

bool changed(const FileInfo& before, const FileInfo& now) {
  return before.size != now.size || before.modified.tv_sec != now.modified.tv_sec ||
         before.modified.tv_nsec != now.modified.tv_nsec;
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
        if (!now || !changed(last, *now)) continue;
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

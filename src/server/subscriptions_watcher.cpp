#include "server/subscriptions_watcher.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <optional>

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

void SubscriptionsWatcher::ObserveFileChanges(std::stop_token context, std::filesystem::path path,
                                              std::function<void()> callback) {
  const std::optional<FileInfo> first = examine(path);
  if (!first) return;
  task_ = std::thread([this, context, path = std::move(path), callback = std::move(callback), last = *first,
                       stop = stop_.get_token()]() mutable {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    while (!context.stop_requested() && !stop.stop_requested()) {
      {
        std::unique_lock lock(mutex);
        wakeUp.wait_for(lock, stop, interval_, [] { return false; });
      }
      if (stop.stop_requested()) return;
      // A file that is missing for the moment is skipped; it counts as changed when it comes back.
      const std::optional<FileInfo> now = examine(path);
      if (!now || !changed(last, *now)) continue;
      last = *now;
      callback();
    }
  });
}

}  // namespace kelvaro::server

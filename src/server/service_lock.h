#pragma once

#include <filesystem>
#include <utility>

#include "common/error.h"

namespace kelvaro::server {

// The service's lock file in a configuration folder.
inline std::filesystem::path ServiceLockPath(const std::filesystem::path& configFolder) {
  return configFolder / ".service.lock";
}

// One service per configuration: an exclusive advisory lock (flock) on the lock file
// ServiceLockPath in the configuration folder, which only its owner (the service's user) and root
// may open, so that no mere reader of the folder can hold it. The kernel lets it go when the process
// ends, however it ends, so it is never stale. It is independent of the lock that the management
// commands take on the data files (another lock file in the folder): the commands and the running
// service never wait for each other.
class ServiceLock {
 public:
  // Takes the lock without waiting, making the lock file (mode 0600) when it is missing. When
  // another process holds it the error reads "another kelvaro service is already running with the
  // configuration in FOLDER"; a lock file that cannot be opened gives "open FILE: reason", and one
  // that others may open and that cannot be made 0600 says so (see files::OpenLockFile).
  [[nodiscard]] static Result<ServiceLock> Acquire(const std::filesystem::path& configFolder);

  ServiceLock(ServiceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ServiceLock& operator=(ServiceLock&&) = delete;
  ServiceLock(const ServiceLock&) = delete;
  ~ServiceLock();

  // Keeps the lock until the process ends. The service's tasks may still be sending while the
  // process exits, and no second service may start before they are gone.
  void HoldUntilExit() &&;

 private:
  explicit ServiceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the service lock of `configFolder` for the rest of the process's life (see ServiceLock).
[[nodiscard]] Result<void> HoldServiceLock(const std::filesystem::path& configFolder);

}  // namespace kelvaro::server

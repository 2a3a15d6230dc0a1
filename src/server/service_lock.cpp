/*
 * Ties an exclusive flock to an open descriptor: Acquire takes the lock, the destructor closes the
 * descriptor, and HoldServiceLock disowns it so that the lock outlasts the call.
 */
#include "server/service_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.h"

namespace kelvaro::server {

Result<ServiceLock> ServiceLock::Acquire(const std::filesystem::path& configFolder) {
  auto opened = files::OpenLockFile(ServiceLockPath(configFolder));
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->release();
  // Owns the descriptor from here on, so the error returns below close it.
  ServiceLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EWOULDBLOCK) {
      return Fail("another kelvaro service is already running with the configuration in " + configFolder.string());
    }
    // A signal may interrupt flock (EINTR); the loop then tries again.
    if (errno != EINTR) return Fail("lock " + ServiceLockPath(configFolder).string() + ": " + std::strerror(errno));
  }
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceLock::HoldUntilExit() && {
  // The descriptor stays open, unowned, until the process ends; the kernel then drops the lock.
  fd_ = -1;
}

Result<void> HoldServiceLock(const std::filesystem::path& configFolder) {
  auto lock = ServiceLock::Acquire(configFolder);
  if (!lock) return std::unexpected(lock.error());
  // Otherwise the destructor would close the descriptor on return and drop the lock.
  std::move(*lock).HoldUntilExit();
  return {};
}

}  // namespace kelvaro::server

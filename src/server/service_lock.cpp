#include "server/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvaro::server {

Result<ServiceLock> ServiceLock::Acquire(const std::filesystem::path& configFolder) {
  const int fd = ::open(configFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + configFolder.string() + ": " + std::strerror(errno));
  ServiceLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EWOULDBLOCK) {
      return Fail("another kelvaro service is already running with the configuration in " + configFolder.string());
    }
    if (errno != EINTR) return Fail("lock " + configFolder.string() + ": " + std::strerror(errno));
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
  std::move(*lock).HoldUntilExit();
  return {};
}

}  // namespace kelvaro::server

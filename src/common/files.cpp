#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvaro::files {
namespace {

std::string describe(std::string_view op, const std::filesystem::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<SmallFile> ReadSmallFile(const std::filesystem::path& path, size_t limit, int* errnum) {
  const auto cannotRead = [](int err) { return Fail("cannot be read: " + std::string(std::strerror(err))); };
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (errnum) *errnum = err;
    return cannotRead(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannotRead(errno);
  if (S_ISDIR(st.st_mode)) return Fail("is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Fail("is not a regular file");
  const auto tooLarge = [&](uint64_t size) {
    return Fail("is " + std::to_string(size) + " bytes, over the limit of " + std::to_string(limit) +
                " bytes; not read");
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge(static_cast<uint64_t>(st.st_size));
  SmallFile file{std::string(), st.st_mode, st.st_uid, st.st_gid};
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannotRead(errno);
    }
    if (n == 0) break;
    file.content.append(buffer, static_cast<size_t>(n));
    // It grew while being read.
    if (file.content.size() > limit) return tooLarge(file.content.size());
  }
  return file;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path, int* errnum) {
  const auto fail = [&](std::string_view op, int err) {
    if (errnum) *errnum = err;
    return Fail(describe(op, path, err));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("open", errno);
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Result<void> CreateFolders(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (current.empty() || part == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0755) == 0) {
      ::chmod(current.c_str(), 0755);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(describe("mkdir", current, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  // The file being replaced, whose mode, owner and group the new one takes over: the service reads
  // it as another user than the administrator who rewrites it, so a new file made with the
  // administrator's umask and identity could lock the service out.
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(describe("open", path, errno));
  const auto abandon = [&](std::string_view op) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(describe(op, path, err));
  };
  if (replacing) {
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return abandon("stat");
    // Owner first: a change of owner may clear mode bits that the mode below sets again. A user who
    // may not give the file the old owner or group gets an error, and the old file stays as it was.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return Fail("keep the owner and group of " + path.string() + " (" + std::to_string(old.st_uid) + ":" +
                  std::to_string(old.st_gid) + "): " + std::strerror(err) + "; the file was not changed");
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon("chmod");
  }
  if (!writeAll(fd.get(), content)) return abandon("write");
  if (::fsync(fd.get()) != 0) return abandon("sync");
  if (::close(fd.release()) != 0) return abandon("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename");

  // Make the rename itself durable.
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<Fd> OpenLockFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return Fail(describe("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(describe("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("lock " + path.string() + ": not a regular file");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail("lock " + path.string() + ": others may open it (mode " + mode + ") and it cannot be made 0600: " +
                std::strerror(errno));
  }
  return fd;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path) {
  auto opened = OpenLockFile(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(opened->release());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(describe("lock", path, errno));
  }
  return FileLock(fd.release());
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvaro::files

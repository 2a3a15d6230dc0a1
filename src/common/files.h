#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace kelvaro::files {

// Owns a file descriptor and closes it when the scope ends; -1 holds nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads the whole file. On failure the error reads "open PATH: reason" or "read PATH: reason", and
// `errnum` (when given) receives the errno value (ENOENT for a missing file).
Result<std::string> ReadWholeFile(const std::filesystem::path& path, int* errnum = nullptr);

// A small regular file as read: its bytes and its mode bits (st_mode).
struct SmallFile {
  std::string content;
  mode_t mode = 0;
  uid_t uid = 0;  // the owner
  gid_t gid = 0;  // the group
};

// Reads a file that should be a small regular file. Opening does not wait (for a pipe in its place,
// say), and a file over `limit` bytes is refused unread, as is one that grows past it while being
// read. The error names no path, so that it reads after one: "cannot be read: reason", "is a
// folder, not a file", "is not a regular file", "is N bytes, over the limit of L bytes; not read".
// `errnum` (when given) receives the errno of a failed open (ENOENT for a missing file).
Result<SmallFile> ReadSmallFile(const std::filesystem::path& path, size_t limit, int* errnum = nullptr);

// Creates `folder` and its missing parents with mode 0755; an existing folder is left unchanged.
Result<void> CreateFolders(const std::filesystem::path& folder);

// Replaces `path` with `content` so that readers see the old file or the new one, never a missing or
// partial file: a temporary file in the same folder is written, flushed to disk and renamed over
// `path`. The new file keeps the mode, owner and group of the file it replaces; a file made for the
// first time gets mode 0644 less umask (and the folder's group when the folder is setgid). A caller
// who may not give the new file the old owner or group gets an error. On failure `path` is left as
// it was.
Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view content);

// Opens the lock file `path` for reading, creating it (mode 0600) when missing. A lock file is
// opened by its owner and root alone, so that no other reader of its folder can hold its lock: one
// that others may open is made 0600, or refused with the reason when that cannot be done.
[[nodiscard]] Result<Fd> OpenLockFile(const std::filesystem::path& path);

// Holds an exclusive advisory lock (flock) on a lock file for its lifetime.
class FileLock {
 public:
  // Waits for and takes the lock on `path` (see OpenLockFile).
  static Result<FileLock> Acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kelvaro::files

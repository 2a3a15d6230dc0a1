/*
 * Holds one append-mode descriptor behind a mutex: text goes to the current one, and a reopen puts
 * a new one in its place before closing the old.
 */
#include "server/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kelvaro::server {
namespace {

Result<int> openForAppending(const std::filesystem::path& path) {
  // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out of
  // programs started with exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail("open " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::Open(const std::filesystem::path& path) {
  const auto fd = openForAppending(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<LogFile>(new LogFile(path, *fd));
}

LogFile::~LogFile() { ::close(fd_); }

void LogFile::Write(std::string_view text) {
  const std::scoped_lock lock(mutex_);
  // The lock keeps Reopen() from swapping the file between the pieces of one text.
  FdSink(fd_).Write(text);
}

Result<void> LogFile::Reopen() {
  const auto fd = openForAppending(path_);
  if (!fd) return Fail("error reopening file: " + fd.error().Message());
  // With 5 in use and 7 just opened, the swap leaves 7 in fd_ and 5 here to close, when no writer
  // can still be using it.
  int old = *fd;
  {
    const std::scoped_lock lock(mutex_);
    std::swap(old, fd_);
  }
  ::close(old);
  return {};
}

Result<std::unique_ptr<LogFile>> LogToFile(ProcessLog& log, const std::filesystem::path& path) {
  auto file = LogFile::Open(path);
  if (!file) return Fail("error opening file: " + file.error().Message());
  log.SetSink(**file);
  return file;
}

}  // namespace kelvaro::server

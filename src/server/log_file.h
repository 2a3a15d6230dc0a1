#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/error.h"
#include "common/process_log.h"
#include "common/text_sink.h"

namespace kelvaro::server {

// The service's log file, opened by path for reading and appending (created with mode 0666 less
// the umask when missing; its folder is never created). Reopen() opens the path again and moves
// writing to the file found there, which is how log rotation works: the old file is renamed, then
// the service is told (SIGHUP). Each piece of text goes whole, with one write(2), into one file: no
// line is split between the old file and the new one, and none is lost. Thread-safe.
class LogFile final : public TextSink {
 public:
  // Fails with "open PATH: reason".
  [[nodiscard]] static Result<std::unique_ptr<LogFile>> Open(const std::filesystem::path& path);

  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Write(std::string_view text) override;

  // Opens the path again (append, create when missing, same mode) and writes there from now on.
  // On failure ("error reopening file: open PATH: reason") it goes on with the file it has.
  [[nodiscard]] Result<void> Reopen();

 private:
  LogFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::filesystem::path path_;
  std::mutex mutex_;
  int fd_;  // guarded by mutex_
};

// Opens the log file and points `log` at it. Fails with "error opening file: open PATH: reason",
// and then `log` is left as it was.
[[nodiscard]] Result<std::unique_ptr<LogFile>> LogToFile(ProcessLog& log, const std::filesystem::path& path);

}  // namespace kelvaro::server

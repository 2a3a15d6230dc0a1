#pragma once

#include <mutex>
#include <string_view>

#include "common/text/printable.h"
#include "common/text_sink.h"

namespace kelvaro {

// The process's line logger. Each line is "YYYY/MM/DD HH:MM:SS text\n" in local time, written as one
// piece, so lines of concurrent tasks never mix. The text is one line whatever it holds: its control
// characters are escaped (a tab stays), so a reply or a request from outside cannot forge a line.
// It writes to standard error until the service points it at the log file. Thread-safe.
class ProcessLog {
 public:
  explicit ProcessLog(TextSink& sink) : sink_(&sink) {}
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  void Write(std::string_view text);
  // Several lines of the program's own making, after one date and time prefix.
  void Write(const Lines& lines);

  // From now on every line goes to `sink`, which must outlive its use here.
  void SetSink(TextSink& sink);

 private:
  std::mutex mutex_;
  void writeLine(std::string_view printable);
  TextSink* sink_;  // guarded by mutex_
};

}  // namespace kelvaro

#include "common/process_log.h"

#include <chrono>
#include <string>

#include "common/time/local_time.h"
#include "common/text/printable.h"

namespace kelvaro {

void ProcessLog::Write(std::string_view text) { writeLine(PrintableLine(text)); }

void ProcessLog::Write(const Lines& lines) { writeLine(lines.Text()); }

void ProcessLog::writeLine(std::string_view printable) {
  std::string line = FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  // A password in a URL never reaches the log.
  line.append(WithoutUrlCredentials(printable));
  line.push_back('\n');
  const std::scoped_lock lock(mutex_);
  sink_->Write(line);
}

void ProcessLog::SetSink(TextSink& sink) {
  const std::scoped_lock lock(mutex_);
  sink_ = &sink;
}

}  // namespace kelvaro

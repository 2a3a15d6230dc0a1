#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "support/temp_dir.h"

namespace kelvaro::test {

// A console over string streams: `err` is what standard error would show.
struct ConsoleFixture {
  explicit ConsoleFixture(std::string input = "") : in(std::move(input)) {}
  std::string logText() const { return StripLogPrefixes(log.str()); }

  std::ostringstream err, log;
  std::istringstream in;
  StreamSink errSink{err}, logSink{log};
  ProcessLog processLog{logSink};
  cli_utils::Console console{errSink, processLog, in};
};

}  // namespace kelvaro::test

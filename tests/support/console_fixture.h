#pragma once

#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::test {

// What a peer puts in its text to make a reader of the log or the console believe in a line of its own.
inline constexpr std::string_view kForgedLine = "2026/01/01 00:00:00 forged";

// True when a line of `text` starts with the forged line. Give it the log as written: stripping the
// date and time prefixes would strip a forged one too.
inline bool HoldsForgedLine(std::string_view text) {
  return text.starts_with(kForgedLine) || text.find("\n" + std::string(kForgedLine)) != std::string_view::npos;
}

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

// Input that lets something happen while the operator is answering.
class AnswerAfter : public std::streambuf {
 public:
  AnswerAfter(std::string answer, std::function<void()> meanwhile)
      : answer_(std::move(answer)), meanwhile_(std::move(meanwhile)) {}

 protected:
  int_type underflow() override {
    if (meanwhile_) {
      std::exchange(meanwhile_, nullptr)();
      setg(answer_.data(), answer_.data(), answer_.data() + answer_.size());
    }
    return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

 private:
  std::string answer_;
  std::function<void()> meanwhile_;
};

}  // namespace kelvaro::test

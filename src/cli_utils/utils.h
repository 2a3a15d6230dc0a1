#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text/printable.h"
#include "common/process_log.h"
#include "common/text_sink.h"

namespace kelvaro::cli_utils {

// The console: prompts, listings and progress as plain text on standard error (never in the log
// file), the print styles that write a text both there and to the process log, and the keyboard
// readers. Each console write is whole with respect to other tasks. The readers are for the main
// task only.
//
// A line writer makes exactly one line of its text, whatever it holds: control characters are
// escaped (a tab stays), so no byte from outside can start a console or log line. Output of several
// lines on purpose goes through `Lines`, whose lines are each escaped on their own.
class Console {
 public:
  Console(TextSink& errorOutput, ProcessLog& log, std::istream& input)
      : out_(errorOutput), log_(log), in_(input) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Console text exactly as given, line feeds included: for the program's own prompts only, never
  // for a text that holds anything from outside.
  void Text(std::string_view text);
  // The text as one console line.
  void Line(std::string_view text);
  // Each of the lines as a console line, written as one piece.
  void Line(const Lines& lines);

  // The text as a console line, then as a line of the process log.
  void Print(std::string_view text);
  // The lines as console lines, then after one prefix in the process log.
  void Print(const Lines& lines);
  void PrintSuccess(std::string_view text) { Print(text); }
  void PrintError(const Error& error) { Print(error.Message()); }

  // One line of input without its line feeds and carriage returns; at the end of input (or on a read
  // error) whatever was read before, which is empty when nothing was.
  std::string KeyboardReadString();
  // One line split at every space, each piece a decimal signed 64-bit integer or -1 when it is not
  // one. Never empty: an empty line gives [-1].
  std::vector<int64_t> KeyboardReadIntArr();
  // True once a reader has met the end of the input, so that a caller can tell the empty text that
  // the end gives from an empty line.
  bool InputEnded() const;

  ProcessLog& Log() { return log_; }

 private:
  std::mutex mutex_;
  TextSink& out_;  // guarded by mutex_
  ProcessLog& log_;
  std::istream& in_;
};

// One piece of a KeyboardReadIntArr line: the number, or -1 when the piece is not a decimal integer.
int64_t ParseIntPiece(std::string_view piece);

}  // namespace kelvaro::cli_utils

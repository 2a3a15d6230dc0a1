// The keyboard readers, on input that stands for what an operator types: odd lines read as text,
// even lines as numbers. Each read must give what a plain model of the line says.

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "fuzz_check.h"

using kelvaro::fuzz::Require;

namespace {

// The lines a run of line reads meets: the text split at every line feed (the last one may be
// empty), carriage returns dropped.
std::vector<std::string> modelLines(std::string_view input) {
  std::vector<std::string> lines(1);
  for (const char c : input) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c != '\r') {
      lines.back().push_back(c);
    }
  }
  return lines;
}

// A decimal integer with at most one sign in front that fits 64 bits; -1 for anything else.
int64_t modelNumber(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return -1;
  // Accumulated as a negative number, which reaches the one value more that the minimum has.
  int64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return -1;
    const int digit = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return -1;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<int64_t>::min()) return -1;
  return -value;
}

std::vector<int64_t> modelNumbers(std::string_view line) {
  std::vector<int64_t> values;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    values.push_back(modelNumber(line.substr(start, space == std::string_view::npos ? space : space - start)));
    if (space == std::string_view::npos) return values;
    start = space + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kelvaro::fuzz::AsText(data, size);
  std::istringstream keyboard{std::string(input)};
  std::ostringstream screen;
  kelvaro::StreamSink sink(screen);
  kelvaro::ProcessLog log(sink);
  kelvaro::cli_utils::Console console(sink, log, keyboard);

  const std::vector<std::string> lines = modelLines(input);
  for (size_t i = 0; i < lines.size(); ++i) {
    Require(!console.InputEnded(), "the input ends only after its last line");
    if (i % 2 == 0) {
      Require(console.KeyboardReadString() == lines[i], "a text read gives the line");
    } else {
      Require(console.KeyboardReadIntArr() == modelNumbers(lines[i]), "a number read gives the line's numbers");
    }
  }
  Require(console.InputEnded(), "the input has ended after its last line");
  Require(console.KeyboardReadString().empty() && console.KeyboardReadIntArr() == std::vector<int64_t>{-1},
          "reads after the end give nothing");
  Require(screen.str().empty(), "reading writes nothing");
  return 0;
}

#include "cli_utils/utils.h"

#include <charconv>
#include <istream>

#include "common/text/printable.h"

namespace kelvaro::cli_utils {

void Console::Text(std::string_view text) {
  // A password in a URL never reaches the console.
  const std::string shown = WithoutUrlCredentials(text);
  const std::scoped_lock lock(mutex_);
  out_.Write(shown);
}

void Console::Line(std::string_view text) {
  std::string line = PrintableLine(text);
  line.push_back('\n');
  Text(line);
}

void Console::Line(const Lines& lines) {
  std::string text = lines.Text();
  text.push_back('\n');
  Text(text);
}

void Console::Print(std::string_view text) {
  Line(text);
  log_.Write(text);
}

void Console::Print(const Lines& lines) {
  Line(lines);
  log_.Write(lines);
}

std::string Console::KeyboardReadString() {
  std::string line;
  std::getline(in_, line);
  // A later read after the end must see the end again, not an error state left behind.
  if (in_.eof() || in_.fail()) in_.clear(std::ios::eofbit);
  std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
  return line;
}

bool Console::InputEnded() const { return in_.eof(); }

std::vector<int64_t> Console::KeyboardReadIntArr() {
  const std::string line = KeyboardReadString();
  std::vector<int64_t> values;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    values.push_back(ParseIntPiece(std::string_view(line).substr(start, space - start)));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return values;
}

int64_t ParseIntPiece(std::string_view piece) {
  const bool plus = !piece.empty() && piece.front() == '+';
  if (plus) piece.remove_prefix(1);
  // One sign at most: "+-5" is not a number.
  if (piece.empty() || (plus && piece.front() == '-')) return -1;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 10);
  if (ec != std::errc() || end != piece.data() + piece.size()) return -1;
  return value;
}

}  // namespace kelvaro::cli_utils

#include "common/text/printable.h"

#include <cstdio>

namespace kelvaro {

namespace {

std::string printable(std::string_view text, bool keepTabs) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      if (keepTabs) {
        out.push_back(ch);
      } else {
        out += "\\t";
      }
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string PrintableText(std::string_view text) { return printable(text, false); }

std::string PrintableLine(std::string_view text) { return printable(text, true); }

Lines::Lines(std::initializer_list<std::string_view> lines) {
  for (const std::string_view line : lines) add(line);
}

Lines::Lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) add(line);
}

void Lines::add(std::string_view line) {
  if (!empty_) text_.push_back('\n');
  empty_ = false;
  text_.append(PrintableLine(line));
}

std::string WithoutUrlCredentials(std::string_view text) {
  constexpr std::string_view kSchemeEnd = "://";
  // Where the authority of a URL ends: its path, query or fragment, or the text around the URL.
  constexpr std::string_view kAuthorityEnd = "/?#\"' \t\r\n<>";
  std::string out;
  size_t copied = 0;
  for (size_t mark = text.find(kSchemeEnd); mark != std::string_view::npos; mark = text.find(kSchemeEnd, mark)) {
    const size_t start = mark + kSchemeEnd.size();
    size_t end = text.find_first_of(kAuthorityEnd, start);
    if (end == std::string_view::npos) end = text.size();
    // The last "@" of the authority ends the user information (a password may hold "@" itself).
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, start - copied));
      out.append("***");
      copied = start + at;
    }
    mark = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace kelvaro

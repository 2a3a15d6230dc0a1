#include "support/text.h"

#include <regex>

namespace kelvaro::test {

std::string StripLogPrefixes(std::string_view text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )", std::regex::multiline);
  return std::regex_replace(std::string(text), prefix, "");
}

size_t CountOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  if (part.empty()) return n;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace kelvaro::test

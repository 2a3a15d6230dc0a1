/*
 * Parses server replies from a text buffer without consuming it: the caller drops `length` bytes
 * once a reply is complete, or adds input and parses again from the start.
 */
#include "smtp/reply.h"


namespace kelvaro::smtp {
namespace {

// The longest part of a bad line that an error shows.
constexpr size_t kShownLineBytes = 80;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Reply::Text() const {
  std::string text = std::to_string(code);
  for (const std::string& line : lines) {
    if (!line.empty()) text.append(" ").append(line);
  }
  return text;
}

ReplyParse ParseReply(std::string_view text) {
  ReplyParse parse;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      parse.status = ReplyStatus::kIncomplete;
      parse.length = start;
      return parse;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const bool codeOk = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && isDigit(line[1]) && isDigit(line[2]);
    // A bare code such as "250" ends a reply just as "250 OK" does; only "250-" announces another
    // line.
    const bool last = line.size() == 3 || (line.size() > 3 && line[3] == ' ');
    const int code = codeOk ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
    // The order matters: a good code that is not a last line has at least four characters, so
    // line[3] exists. The code is compared from the second line on, as the first one sets it.
    if (!codeOk || (!last && line[3] != '-') || (!parse.reply.lines.empty() && code != parse.reply.code)) {
      parse.status = ReplyStatus::kMalformed;
      parse.length = start;
      // The server's text as it came; the log escapes it where it becomes a line.
      parse.badLine = std::string(line.substr(0, kShownLineBytes));
      return parse;
    }
    parse.reply.code = code;
    parse.reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    start = end + 1;
    if (last) {
      parse.status = ReplyStatus::kComplete;
      parse.length = start;
      return parse;
    }
  }
}

}  // namespace kelvaro::smtp

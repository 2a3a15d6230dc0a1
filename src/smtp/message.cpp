/*
 * Builds a message's text and, as a separate step, turns such text into the dot-stuffed form that
 * SMTP's DATA phase needs.
 */
#include "smtp/message.h"

namespace kelvaro::smtp {

std::string ComposeMessage(std::string_view subject, std::string_view subtype, std::string_view body) {
  std::string text;
  text.reserve(body.size() + subject.size() + 96);
  text.append("Subject: ").append(subject).append("\n");
  text.append("MIME-version: 1.0;\n");
  text.append("Content-Type: text/").append(subtype).append("; charset=\"UTF-8\";\n");
  text.append("\n\n");
  text.append(body);
  return text;
}

std::string DataSection(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, which would otherwise count as a second line end: "a\r\nb"
      // gives two lines, "a\n\rb" three.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out.append("\r\n");
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  // Text that already ends in a line end gets no extra empty line.
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

}  // namespace kelvaro::smtp

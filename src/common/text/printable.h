#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// The text with control characters shown as escapes ("\n", "\r", "\t", "\x1b"), so that a text
// that came from outside (a request line, a reply body, a server's answer) cannot forge lines of
// the log. Every other byte stays as it is.
std::string PrintableText(std::string_view text);

// PrintableText, except that a tab stays as it is: what the line writers (the process log, the
// console) make of every text, so that no byte of it can start a line of its own, while the tabs
// that line up listings remain. Carriage returns are escaped too: on a terminal they would start
// the visible line over.
std::string PrintableLine(std::string_view text);

// Several lines that the program writes on purpose (a crash report, a printout). Each line is made
// printable on its own, so a line break comes only from the list, never from a line's text.
class Lines {
 public:
  explicit Lines(std::initializer_list<std::string_view> lines);
  explicit Lines(const std::vector<std::string>& lines);

  // The printable lines joined by line feeds, with none after the last.
  const std::string& Text() const { return text_; }

 private:
  void add(std::string_view line);
  std::string text_;
  bool empty_ = true;
};

// The text with the user and password of every URL in it ("https://user:secret@host/") replaced
// by "***" ("https://***@host/"). Everything else stays as it is.
std::string WithoutUrlCredentials(std::string_view text);

}  // namespace kelvaro

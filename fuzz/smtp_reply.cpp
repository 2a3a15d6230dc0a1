// The SMTP reply grammar, on the text a server sends. Whatever the text, the parse must describe it
// consistently: a complete reply is made of whole lines of one code that the text really holds, an
// unfinished one stops before its unfinished line, and what an error shows of the server's text
// holds no line feed (the lines are cut at them; the log and the console escape the rest).

#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "smtp/reply.h"

using kelvaro::fuzz::Require;
using kelvaro::smtp::ParseReply;
using kelvaro::smtp::ReplyStatus;

namespace {

bool oneLine(std::string_view text) { return text.find('\n') == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kelvaro::fuzz::AsText(data, size);
  const auto parse = ParseReply(text);
  Require(parse.length <= text.size(), "a parse never claims more bytes than the text has");
  Require(parse.length == 0 || text[parse.length - 1] == '\n', "a parse ends at a line end");

  switch (parse.status) {
    case ReplyStatus::kComplete: {
      Require(parse.reply.code >= 100 && parse.reply.code <= 599, "a reply's code is 100 to 599");
      Require(!parse.reply.lines.empty(), "a complete reply has a line");
      Require(static_cast<size_t>(std::count(text.begin(), text.begin() + parse.length, '\n')) ==
                  parse.reply.lines.size(),
              "a complete reply has one line per line end it takes");
      const std::string shown = parse.reply.Text();
      Require(shown.starts_with(std::to_string(parse.reply.code)), "a reply's text starts with its code");
      Require(oneLine(shown), "a reply's text holds no line feed");
      // Each line read is the text of one line of the input, after its code and separator.
      size_t start = 0;
      for (const std::string& line : parse.reply.lines) {
        const size_t end = text.find('\n', start);
        std::string_view raw = text.substr(start, end - start);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        Require(raw.substr(0, 3) == std::to_string(parse.reply.code), "every line carries the reply's code");
        Require(raw.size() > 4 ? raw.substr(4) == line : line.empty(), "a line's text is what follows its code");
        start = end + 1;
      }
      break;
    }
    case ReplyStatus::kIncomplete:
      Require(text.find('\n', parse.length) == std::string_view::npos,
              "an unfinished reply stops before its only unfinished line");
      break;
    case ReplyStatus::kMalformed:
      Require(parse.badLine.size() <= 80, "a bad line is shown in at most 80 of its bytes");
      Require(oneLine(parse.badLine), "a bad line is shown without its line feed");
      break;
  }
  return 0;
}

#include "smtp/reply.h"

#include <gtest/gtest.h>

namespace kelvaro::smtp {
namespace {

TEST(ParseReply, ReadsOneReplyFromTheStartOfTheText) {
  struct Case {
    std::string text;
    ReplyStatus status;
    int code;
    std::vector<std::string> lines;
    size_t length;
    std::string badLine;
  };
  using enum ReplyStatus;
  const Case cases[] = {
      {"250 2.0.0 Ok\r\n", kComplete, 250, {"2.0.0 Ok"}, 14, ""},
      {"250 Ok\n", kComplete, 250, {"Ok"}, 7, ""},
      {"221\r\n", kComplete, 221, {""}, 5, ""},
      {"250 \r\n", kComplete, 250, {""}, 6, ""},
      // Only the last line end is taken off: a CR inside the line stays.
      {"250 a\rb\r\r\n", kComplete, 250, {"a\rb\r"}, 10, ""},
      {"250-localhost\r\n250-STARTTLS\r\n250 HELP\r\n", kComplete, 250, {"localhost", "STARTTLS", "HELP"}, 39, ""},
      // What follows the reply is left for the next one.
      {"250 Ok\r\n354 go on\r\n", kComplete, 250, {"Ok"}, 8, ""},
      {"100 lowest\r\n599 highest\r\n", kComplete, 100, {"lowest"}, 12, ""},

      {"", kIncomplete, 0, {}, 0, ""},
      {"250 Ok", kIncomplete, 0, {}, 0, ""},
      {"250 Ok\r", kIncomplete, 0, {}, 0, ""},
      {"250-localhost\r\n250-STAR", kIncomplete, 250, {"localhost"}, 15, ""},
      {"250-localhost\r\n", kIncomplete, 250, {"localhost"}, 15, ""},

      {"hello\r\n", kMalformed, 0, {}, 0, "hello"},
      {"\r\n", kMalformed, 0, {}, 0, ""},
      {"25\r\n", kMalformed, 0, {}, 0, "25"},
      {"099 low\r\n", kMalformed, 0, {}, 0, "099 low"},
      {"600 high\r\n", kMalformed, 0, {}, 0, "600 high"},
      {"2x0 Ok\r\n", kMalformed, 0, {}, 0, "2x0 Ok"},
      {"250_Ok\r\n", kMalformed, 0, {}, 0, "250_Ok"},
      {"250Ok\r\n", kMalformed, 0, {}, 0, "250Ok"},
      {"220-first\r\n250 second\r\n", kMalformed, 220, {"first"}, 11, "250 second"},
      // A bad line is found as soon as it is whole, however much text follows.
      {"250-a\r\nbad\r\n250 b", kMalformed, 250, {"a"}, 7, "bad"},
      // The server's text as it came: the log and the console escape it where it becomes a line.
      {"\x1b[31m\r\n", kMalformed, 0, {}, 0, "\x1b[31m"},
      {"x" + std::string(100, 'y') + "\r\n", kMalformed, 0, {}, 0, "x" + std::string(79, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const ReplyParse parse = ParseReply(c.text);
    EXPECT_EQ(c.status, parse.status);
    EXPECT_EQ(c.code, parse.reply.code);
    EXPECT_EQ(c.lines, parse.reply.lines);
    EXPECT_EQ(c.length, parse.length);
    EXPECT_EQ(c.badLine, parse.badLine);
  }
}

TEST(ParseReply, TextShowsTheCodeAndTheNonEmptyLines) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"554-5.3.2 too busy\r\n554 5.3.2 come back later\r\n", "554 5.3.2 too busy 5.3.2 come back later"},
      {"250-\r\n250 Ok\r\n", "250 Ok"},
      {"221\r\n", "221"},
      {"554 \x1b[31mbusy\x7f\r\n", "554 \x1b[31mbusy\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const ReplyParse parse = ParseReply(c.text);
    ASSERT_EQ(ReplyStatus::kComplete, parse.status);
    EXPECT_EQ(c.shown, parse.reply.Text());
  }
}

}  // namespace
}  // namespace kelvaro::smtp

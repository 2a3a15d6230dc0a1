#include "common/text/printable.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(PrintableText, EscapesControlCharactersOnly) {
  EXPECT_EQ("a\\nb\\r\\tc\\x1b[0m\\x7f\\x00 Тривога",
            PrintableText(std::string("a\nb\r\tc\x1b[0m\x7f") + '\0' + " Тривога"));
  EXPECT_EQ("plain text", PrintableText("plain text"));
}

TEST(PrintableLine, EscapesAsPrintableTextButKeepsTabs) {
  EXPECT_EQ("a\\nb\\r\tc\\x1b[0m", PrintableLine("a\nb\r\tc\x1b[0m"));
}

TEST(Lines, EachLineIsMadePrintableAndOnlyTheListBreaksLines) {
  EXPECT_EQ("one\ntwo\\nforged\n\nlast", Lines({"one", "two\nforged", "", "last"}).Text());
  EXPECT_EQ("a\tb", Lines(std::vector<std::string>{"a\tb"}).Text());
  EXPECT_EQ("", Lines(std::vector<std::string>{}).Text());
}

TEST(WithoutUrlCredentials, HidesTheUserAndPasswordOfEveryUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@hc.example/abc", "https://***@hc.example/abc"},
      {"https://hc.example/abc", "https://hc.example/abc"},
      {"GET \"http://u:p@a.example:8080/x?y=1\": timed out, then https://token@b.example",
       "GET \"http://***@a.example:8080/x?y=1\": timed out, then https://***@b.example"},
      // A password holding "@" is hidden whole; an "@" after the host is not user information.
      {"https://u:p@ss@hc.example/a@b", "https://***@hc.example/a@b"},
      {"http://hc.example?who=a@b", "http://hc.example?who=a@b"},
      {"mail robot@example.org failed", "mail robot@example.org failed"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shown, WithoutUrlCredentials(text)) << text;
}

}  // namespace
}  // namespace kelvaro

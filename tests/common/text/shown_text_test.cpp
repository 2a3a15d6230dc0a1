#include "common/text/shown_text.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(ShownLine, IsOneLineOfValidUtf8CutAtACharacterBoundary) {
  EXPECT_EQ("plain", ShownLine("plain", 300));
  EXPECT_EQ("region name", ShownLine("region\tname", 300));
  EXPECT_EQ("line one  line two  [31m", ShownLine("line one\r\nline two \x1b[31m", 300));
  EXPECT_EQ("ї?x", ShownLine("ї\xffx", 300));
  EXPECT_EQ("?", ShownLine("\xd1", 300));  // a sequence cut short
  EXPECT_EQ("a b", ShownLine("a\x7f" "b", 300));
  // Cut at a character boundary: 299 ASCII bytes, then two-byte letters.
  EXPECT_EQ(std::string(299, 'x') + "...", ShownLine(std::string(299, 'x') + "їїї", 300));
  EXPECT_EQ(std::string(300, 'x'), ShownLine(std::string(300, 'x'), 300));
}

}  // namespace
}  // namespace kelvaro

#include "server/http/request_log.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvaro::server::http {
namespace {

using namespace std::chrono_literals;

TEST(RequestLogText, LongTextIsCutWholeAndMarked) {
  const std::string mark(kCutMark);
  struct Case {
    std::string name;
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"short", "/version", "/version"},
      {"exactly the bound", std::string(256, 'a'), std::string(256, 'a')},
      {"one byte over", std::string(257, 'a'), std::string(256, 'a') + mark},
      // Each control byte shows as a four-byte escape; an escape is never split.
      {"escapes", std::string(100, '\x01'), [] {
         std::string out;
         for (int i = 0; i < 64; ++i) out += "\\x01";
         return out;
       }() + mark},
      // "я" is two bytes; the one that would straddle the bound goes whole.
      {"UTF-8", std::string(255, 'a') + "яя", std::string(255, 'a') + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.logged, LoggedText(c.text));
  }
}

TEST(RequestLogBudget, FiftyASecondThenTheRestIsCountedAndToldOnce) {
  RequestLogBudget budget;
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(budget.Admit(start + i * 1ms)) << i;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(budget.Admit(start + 500ms));
  EXPECT_EQ(0u, budget.TakeUnlogged(start + 999ms)) << "the second is not over";
  EXPECT_EQ(30u, budget.TakeUnlogged(start + 1s));
  EXPECT_EQ(0u, budget.TakeUnlogged(start + 2s)) << "told once";
  // A new second begins with the next request.
  EXPECT_TRUE(budget.Admit(start + 1500ms));
  for (int i = 0; i < 49; ++i) EXPECT_TRUE(budget.Admit(start + 2400ms));
  EXPECT_FALSE(budget.Admit(start + 2499ms));
  EXPECT_EQ(1u, budget.TakeUnlogged(start + 2500ms));
  EXPECT_TRUE(budget.Admit(start + 2500ms));
}

}  // namespace
}  // namespace kelvaro::server::http

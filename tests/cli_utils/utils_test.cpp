#include "cli_utils/utils.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro::cli_utils {
namespace {

using region::DtoRegion;

// A console over string streams: `err` is what standard error would show.
struct ConsoleFixture {
  explicit ConsoleFixture(std::string input = "") : in(std::move(input)) {}
  std::string logText() const { return testing::StripLogPrefixes(log.str()); }

  std::ostringstream err, log;
  std::istringstream in;
  StreamSink errSink{err}, logSink{log};
  ProcessLog processLog{logSink};
  Console console{errSink, processLog, in};
};

TEST(Console, PrintWritesTheTextToTheConsoleAndTheLog) {
  ConsoleFixture f;
  f.console.PrintError(Error("x"));
  f.console.Print("two\n");
  EXPECT_EQ("x\ntwo\n\n", f.err.str());
  EXPECT_EQ("x\ntwo\n\n", f.logText());
  EXPECT_NE(f.log.str(), f.logText()) << "log lines carry the date and time";
}

TEST(Console, PrintSubscriptionLayout) {
  ConsoleFixture f;
  storage::Subscription s;
  s.Region = {"9", "Київська область", "State",
              std::vector<DtoRegion>{{"101", "Бучанський район", "District",
                                      std::vector<DtoRegion>{{"102", "Громада", "Community", {}}}}}};
  s.Phones = std::vector<std::string>{"0501234567", "0671234567"};
  s.AlarmSms = {"alarm", "ALERT", "Тривога"};
  s.ClearSms = {"", "ALERT", "Відбій"};
  f.console.PrintSubscription(s);
  EXPECT_EQ(
      "Київська область\n    Бучанський район\nPhones:\n0501234567, 0671234567\nTemplates:\n"
      "\tOnAlarmStarted:  alarm\tALERT\tТривога\n\tOnAlarmFinished: \tALERT\tВідбій\n",
      f.err.str());
  EXPECT_EQ("", f.log.str());

  ConsoleFixture bare;
  bare.console.PrintSubscription(storage::Subscription{.Region = {"1", "Вінницька область", "State", {}}});
  EXPECT_EQ("Вінницька область\nPhones:\n\nTemplates:\n", bare.err.str());
}

TEST(Console, KeyboardReadIntArrSplitsAtEverySpace) {
  struct Case {
    const char* line;
    std::vector<int64_t> values;
  };
  const Case cases[] = {
      {"3 5", {3, 5}},     {"3  5", {3, -1, 5}},      {" 3", {-1, 3}},
      {"3,5", {-1}},       {"", {-1}},                {"x", {-1}},
      {"+7", {7}},         {"007", {7}},              {"12345678901234567890", {-1}},
      {"-2", {-2}},        {"+-5", {-1}},             {"3\t5", {-1}},
      {"9223372036854775807", {9223372036854775807}}, {"0x1", {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConsoleFixture f(std::string(c.line) + "\n");
    EXPECT_EQ(c.values, f.console.KeyboardReadIntArr());
  }
}

TEST(Console, KeyboardReadStringKeepsSpacesDropsLineEndsAndReadsOneLineAtATime) {
  ConsoleFixture f("  abc \r\na\nb\nlast");
  EXPECT_EQ("  abc ", f.console.KeyboardReadString());
  EXPECT_EQ("a", f.console.KeyboardReadString());
  EXPECT_EQ("b", f.console.KeyboardReadString());
  EXPECT_EQ("last", f.console.KeyboardReadString());
  // The end of input gives empty text, and [-1], on every further call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("", f.console.KeyboardReadString());
    EXPECT_EQ(std::vector<int64_t>{-1}, f.console.KeyboardReadIntArr());
  }
}

}  // namespace
}  // namespace kelvaro::cli_utils

/*
 * Checks what the console writes to the screen and to the log, and how it reads typed lines. The
 * fixture gives each console its own input text and captures both outputs, so a test can compare
 * them. The writing tests are about text from outside: it must not be able to start a line of its
 * own, while line breaks placed by the program itself are kept. The reading tests cover splitting
 * into numbers and the end of input.
 */
#include "cli_utils/utils.h"

#include <gtest/gtest.h>

#include "support/console_fixture.h"

namespace kelvaro::cli_utils {
namespace {

using test::ConsoleFixture;

TEST(Console, PrintWritesTheTextToTheConsoleAndTheLog) {
  ConsoleFixture f;
  f.console.PrintError(Error("x"));
  f.console.Print("two\tcolumns");
  EXPECT_EQ("x\ntwo\tcolumns\n", f.err.str());
  EXPECT_EQ("x\ntwo\tcolumns\n", f.logText());
  EXPECT_NE(f.log.str(), f.logText()) << "log lines carry the date and time";
}

TEST(Console, EveryLineWriterMakesOneLineOfATextFromOutside) {
  // The forged line follows a line end, so it would stand as a line of its own if the text were
  // written raw.
  const std::string reply = "refused\r\n" + std::string(test::kForgedLine) + "\x1b[2J\n";
  const std::string shown = "refused\\r\\n" + std::string(test::kForgedLine) + "\\x1b[2J\\n";
  ConsoleFixture f;
  f.console.PrintError(Error(reply));
  f.console.Print(reply);
  f.console.Line(reply);
  f.processLog.Write(reply);
  // Three lines on each side, from different calls: PrintError and Print write to both, Line to
  // the console alone and processLog to the log alone.
  EXPECT_EQ(shown + "\n" + shown + "\n" + shown + "\n", f.err.str());
  EXPECT_EQ(shown + "\n" + shown + "\n" + shown + "\n", f.logText());
  EXPECT_FALSE(test::HoldsForgedLine(f.err.str()));
  EXPECT_FALSE(test::HoldsForgedLine(f.log.str()));
}

TEST(Console, LinesWrittenOnPurposeKeepTheirLineFeedsButNoneOfTheirOwn) {
  ConsoleFixture f;
  // The breaks between the parts of Lines are real line feeds, but the one inside the third part
  // comes out as a visible \n.
  f.console.Line(Lines{"[Recovery] handler crashed:", "GET /crash", "boom\n" + std::string(test::kForgedLine)});
  f.console.Print(Lines{"server closed unexpectedly: ", "listen tcp :80: bind: permission denied"});
  EXPECT_EQ("[Recovery] handler crashed:\nGET /crash\nboom\\n" + std::string(test::kForgedLine) +
                "\nserver closed unexpectedly: \nlisten tcp :80: bind: permission denied\n",
            f.err.str());
  // In the log the lines follow one date and time prefix.
  EXPECT_EQ("server closed unexpectedly: \nlisten tcp :80: bind: permission denied\n", f.logText());
  EXPECT_FALSE(test::HoldsForgedLine(f.err.str()));
}

TEST(Console, KeyboardReadIntArrSplitsAtEverySpace) {
  struct Case {
    const char* line;
    std::vector<int64_t> values;
  };
  // Each piece between single spaces gives one value, and a piece that is not a whole decimal
  // number gives -1. So "3  5" has an empty middle piece and gives 3, -1, 5. A tab does not split,
  // and the 20-digit number does not fit 64 bits.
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
  // The \r goes with the line feed, but the spaces on both sides stay.
  EXPECT_EQ("  abc ", f.console.KeyboardReadString());
  EXPECT_EQ("a", f.console.KeyboardReadString());
  EXPECT_EQ("b", f.console.KeyboardReadString());
  // A last line without a line feed is still returned in full.
  EXPECT_EQ("last", f.console.KeyboardReadString());
  // The end of input gives empty text, and [-1], on every further call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("", f.console.KeyboardReadString());
    EXPECT_EQ(std::vector<int64_t>{-1}, f.console.KeyboardReadIntArr());
  }
}

}  // namespace
}  // namespace kelvaro::cli_utils

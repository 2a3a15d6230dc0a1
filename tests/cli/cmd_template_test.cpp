/*
 * Drives the template commands through typed input and compares the console text and the exact
 * bytes of templates.conf. Each test starts from a file with two templates, alarm and clear, so a
 * refused or declined command can be checked by finding that file unchanged. One test puts a
 * special stream buffer behind a second console, to run a competing add in the middle of another
 * one.
 */
#include "cli/cmd_template.h"

#include <functional>
#include <streambuf>

#include <gtest/gtest.h>

#include "support/command_fixture.h"
#include "support/console_fixture.h"

namespace kelvaro::cli {
namespace {

using test::kTwoTemplates;
using test::WriteFile;

class TemplateCommandsTest : public test::CommandTest {
 protected:
  void SetUp() override { WriteFile(Path("templates.conf"), kTwoTemplates); }
};

TEST_F(TemplateCommandsTest, TemplatesListsEachNumberedFromOne) {
  ASSERT_TRUE(Templates(console_, storage_));
  EXPECT_EQ("1\talarm\tALERT\tТривога\n2\tclear\tALERT\tВідбій\n", Err());
}

TEST_F(TemplateCommandsTest, TemplatesWithoutTemplatesReturnsTheReadError) {
  std::filesystem::remove(Path("templates.conf"));
  EXPECT_EQ("sms templates not found", Templates(console_, storage_).error().Message());
  // An existing file with an empty list is an error of its own, with a different message from a
  // missing file.
  WriteFile(Path("templates.conf"), "[]");
  EXPECT_EQ("sms templates storage is empty", Templates(console_, storage_).error().Message());
  EXPECT_EQ("", Err());
}

TEST_F(TemplateCommandsTest, AddAppendsTheTemplateWithTheGivenTitle) {
  // Names are exact: another letter case or a trailing space makes a new name.
  Input("Alarm\nТривога <укриття> & вода\nalarm \nx\n");
  // Four input lines serve two calls, so the first add must take exactly its name and message and
  // leave the next two lines for the second.
  ASSERT_TRUE(TemplatesAdd(console_, storage_, "ALERT"));
  ASSERT_TRUE(TemplatesAdd(console_, storage_, "Empty Sender"));
  EXPECT_EQ(std::string(kTwoTemplates.substr(0, kTwoTemplates.size() - 1)) +
                R"(,{"Name":"Alarm","Title":"ALERT","Message":"Тривога \u003cукриття\u003e \u0026 вода"})"
                R"(,{"Name":"alarm ","Title":"Empty Sender","Message":"x"}])",
            Content("templates.conf"));
  EXPECT_EQ(
      "Enter new template name:\nEnter new template message:\nTemplate saved successfully\n"
      "Enter new template name:\nEnter new template message:\nTemplate saved successfully\n",
      Err());
}

TEST_F(TemplateCommandsTest, AddRefusesBeforeWritingAnything) {
  struct Case {
    const char* input;
    const char* error;
    const char* console;
  };
  // The console column shows how far each add got: an empty or taken name stops it before the
  // message prompt. End of input counts as an empty answer, as the second and last cases show.
  const Case cases[] = {
      {"\nmessage\n", "name is empty", "Enter new template name:\n"},
      {"", "name is empty", "Enter new template name:\n"},
      {"alarm\nmessage\n", "template with the name 'alarm' already exists", "Enter new template name:\n"},
      {"new\n\n", "message is empty", "Enter new template name:\nEnter new template message:\n"},
      {"new\n", "message is empty", "Enter new template name:\nEnter new template message:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Input(c.input);
    err_.str("");
    const auto result = TemplatesAdd(console_, storage_, "ALERT");
    ASSERT_FALSE(result);
    EXPECT_EQ(c.error, result.error().Message());
    EXPECT_EQ(c.console, Err());
    EXPECT_EQ(kTwoTemplates, Content("templates.conf"));
  }
}

// Keyboard input that runs `between` once the first line has been read, before the rest is.
class PausingInput : public std::streambuf {
 public:
  // `first` should end with a line feed, so that the reader has a whole line and does not ask for
  // more before `between` is due.
  PausingInput(std::string first, std::string rest, std::function<void()> between)
      : first_(std::move(first)), rest_(std::move(rest)), between_(std::move(between)) {}

 protected:
  // Called by the stream when its buffer is used up. The first call hands out first_, the second
  // runs between_ and hands out rest_, and later calls report the end of input.
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::string* next = nullptr;
    if (stage_ == 0) {
      next = &first_;
    } else if (stage_ == 1) {
      // Runs inside the read, on the reader's own thread, so the order of the two commands is
      // fixed without any timing.
      between_();
      next = &rest_;
    } else {
      return traits_type::eof();
    }
    ++stage_;
    // The buffer points straight into the member string, which must stay unchanged while it is
    // being read.
    setg(next->data(), next->data(), next->data() + next->size());
    // An empty part has no character to return, so it is reported as the end of input.
    return next->empty() ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

 private:
  std::string first_, rest_;
  std::function<void()> between_;
  int stage_ = 0;
};

TEST_F(TemplateCommandsTest, TwoAddsOfOneNameAtOnceSaveItOnce) {
  // While this command waits for the message of "dup", another one (its own storage object on the
  // folder, as another process would have) adds "dup" from start to end.
  test::ConsoleFixture other("dup\nfrom the other\n");
  const storage::Storage otherStorage(dir_.Path());
  // Starts as a failure, so the test cannot pass if the callback is never run.
  Result<void> otherResult = Fail("not run");
  // The other add must finish inside this read, so the outer command cannot be holding a lock that
  // the other needs while it waits for its message.
  PausingInput input("dup\n", "from this one\n", [&] { otherResult = TemplatesAdd(other.console, otherStorage, "B"); });
  std::istream in(&input);
  cli_utils::Console console(errSink_, processLog_, in);

  const auto result = TemplatesAdd(console, storage_, "A");
  ASSERT_TRUE(otherResult) << otherResult.error().Message();
  ASSERT_FALSE(result);
  // The name was free when first checked, since the message was asked for. The refusal therefore
  // comes from another check made after the message was read.
  EXPECT_EQ("template with the name 'dup' already exists", result.error().Message());
  EXPECT_EQ(std::string(kTwoTemplates.substr(0, kTwoTemplates.size() - 1)) +
                R"(,{"Name":"dup","Title":"B","Message":"from the other"}])",
            Content("templates.conf"));
  EXPECT_EQ("Enter new template name:\nEnter new template message:\n", Err());
}

TEST_F(TemplateCommandsTest, AddOverAnUnreadableFileLeavesItUntouched) {
  WriteFile(Path("templates.conf"), "not json");
  Input("alarm\nmessage\n");
  const auto result = TemplatesAdd(console_, storage_, "ALERT");
  ASSERT_FALSE(result);
  // The command must hand on the storage's own read error and not treat unreadable text as an
  // empty list, which would overwrite the file.
  EXPECT_EQ(storage_.ReadSmsTemplates().error(), result.error());
  EXPECT_EQ("not json", Content("templates.conf"));
  EXPECT_EQ(std::string::npos, Err().find("saved"));
}

TEST_F(TemplateCommandsTest, RemoveAsksAndRemovesOnlyOnY) {
  const std::string question =
      "Are you really want to remove following item?(enter 'y' or 'n')\n2\tclear\tALERT\tВідбій\n";
  // The answer must be exactly a small y. Everything else, even Y, yes or the end of input,
  // declines, and declining still counts as success.
  for (const char* answer : {"n\n", "Y\n", "yes\n", "\n", ""}) {
    SCOPED_TRACE(answer);
    Input(answer);
    err_.str("");
    ASSERT_TRUE(TemplateRemove(console_, storage_, 2));
    EXPECT_EQ(question, Err());
    EXPECT_EQ(kTwoTemplates, Content("templates.conf"));
  }
  Input("y\n");
  err_.str("");
  ASSERT_TRUE(TemplateRemove(console_, storage_, 2));
  EXPECT_EQ(question + "Template removed successfully\n", Err());
  EXPECT_EQ(R"([{"Name":"alarm","Title":"ALERT","Message":"Тривога"}])", Content("templates.conf"));
}

TEST_F(TemplateCommandsTest, RemoveRefusesNumbersOutsideTheList) {
  // Two templates are numbered 1 and 2, so 0 and 3 are the nearest numbers outside the list.
  for (const int64_t number : {0, 3, -1}) {
    SCOPED_TRACE(number);
    Input("y\n");
    const auto result = TemplateRemove(console_, storage_, number);
    ASSERT_FALSE(result);
    EXPECT_EQ("invalid record number", result.error().Message());
  }
  // The number is checked before the question is asked, so the waiting y confirms nothing.
  EXPECT_EQ("", Err());
  EXPECT_EQ(kTwoTemplates, Content("templates.conf"));
  std::filesystem::remove(Path("templates.conf"));
  EXPECT_EQ("sms templates not found", TemplateRemove(console_, storage_, 1).error().Message());
}

}  // namespace
}  // namespace kelvaro::cli

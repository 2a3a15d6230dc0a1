/*
 * Checks the monitor commands by feeding them scripted answers and comparing the console text, the
 * log, the returned error and the exact content of storage.data. PrintSubscription is checked
 * first, because the listing and the removal question show subscriptions in that layout. The
 * MonitorAdd tests then follow the dialogue in its order: region, districts, phone numbers, alarm
 * template, clear template. Which questions come up depends on the data, so an input script has to
 * match the chosen region and whether templates.conf holds templates. The last fixture stores
 * three subscriptions and covers listing and removal, including a file that changes while the
 * question is open.
 */
#include "cli/cmd_monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <istream>
#include <streambuf>

#include <gtest/gtest.h>

#include "support/command_fixture.h"
#include "support/console_fixture.h"

namespace kelvaro::cli {
namespace {

using region::DtoRegion;
using storage::SmsTemplate;
using storage::Subscription;
using test::ConsoleFixture;
using test::kSampleRegionChoice;
using test::kTwoTemplates;
using test::WriteFile;

// A subscription already in storage.data, which no refused dialogue may change.
constexpr std::string_view kEarlierSubscription =
    R"([{"region":{"regionId":"25","regionName":"м. Київ","regionType":"State","regionChildIds":[]},)"
    R"("phones":["0671234567"],"alarm_sms":{"Name":"a","Title":"T","Message":"A"},)"
    R"("clear_sms":{"Name":"c","Title":"T","Message":"C"}}])";

// The layout goes to the error stream and leaves the log empty. Only one level of children is
// shown: the district is indented by four spaces, and its community "Громада" does not appear in
// the expected text.
TEST(PrintSubscription, Layout) {
  ConsoleFixture f;
  Subscription s;
  s.Region = {"9", "Київська область", "State",
              std::vector<DtoRegion>{{"101", "Бучанський район", "District",
                                      std::vector<DtoRegion>{{"102", "Громада", "Community", {}}}}}};
  s.Phones = std::vector<std::string>{"0501234567", "0671234567"};
  s.AlarmSms = {"alarm", "ALERT", "Тривога"};
  // An empty name alone does not hide a template: title and message are still printed, after an
  // empty name column.
  s.ClearSms = {"", "ALERT", "Відбій"};
  PrintSubscription(f.console, s);
  EXPECT_EQ(
      "Київська область\n    Бучанський район\nPhones:\n0501234567, 0671234567\nTemplates:\n"
      "\tOnAlarmStarted:  alarm\tALERT\tТривога\n\tOnAlarmFinished: \tALERT\tВідбій\n",
      f.err.str());
  EXPECT_EQ("", f.log.str());

  // A second fixture keeps the first output out of the comparison. With phones unset the line
  // under "Phones:" stays blank, and wholly empty templates get no line.
  ConsoleFixture bare;
  PrintSubscription(bare.console, Subscription{.Region = {"1", "Вінницька область", "State", {}}});
  EXPECT_EQ("Вінницька область\nPhones:\n\nTemplates:\n", bare.err.str());
}

// Starts with one stored subscription, so a test can tell appending from overwriting and can see
// that a failed dialogue left the file as it was.
class MonitorAddTest : public test::CommandTest {
 protected:
  void SetUp() override { WriteFile(Path("storage.data"), kEarlierSubscription); }

  // The subscription that the dialogue appended, or a test failure.
  Subscription added() {
    // Two entries are the seeded one plus the new one, so the file must be reset before each pass
    // that calls this. ADD_FAILURE is used because the ASSERT macros need a function returning
    // void; the caller carries on with an empty subscription.
    const auto all = storage_.ReadSubscriptions();
    if (!all || all->size() != 2) {
      ADD_FAILURE() << "expected one added subscription";
      return {};
    }
    return all->back();
  }
};

// Keeps order and duplicates, so a comparison also shows in which order the children were chosen.
std::vector<std::string> ids(const std::vector<DtoRegion>& regions) {
  std::vector<std::string> result;
  for (const DtoRegion& region : regions) result.push_back(region.RegionId);
  return result;
}

TEST_F(MonitorAddTest, WholeDialogueSavesTheChosenRegionChildrenPhonesAndTemplates) {
  WriteFile(Path("templates.conf"), kTwoTemplates);
  // Kyiv region; its third and first district; a refused and two accepted numbers; templates 1
  // (the second number on the line is ignored) and 2.
  Input("9\n2 0\n0501234567\n12345678\n380501234567\nq\n1 2\n2\n");
  // Answers are list positions counted from 0, not region ids. "2 0" therefore takes Обухівський
  // and then Бучанський, and the saved children keep that order, 108 before 101. In "1 2" the rest
  // of the line is dropped, so the next line answers the clear question.
  ASSERT_TRUE(MonitorAdd(console_, storage_, alertApi_));

  EXPECT_EQ("Fetching regions...\n\n" + std::string(kSampleRegionChoice) +
                "\nКиївська область\n"
                "00   Бучанський район\n01   Броварський район\n02   Обухівський район\n"
                "Choose region to observe for:\n"
                "\n"
                "Input phone number(type 'q' if you want to exit):\n"
                "Added phone number: 0501234567\n"
                "invalid phone number\n"
                "Added phone number: 380501234567\n"
                "Choose template from list for start alert sms:\n"
                "1\talarm\tALERT\tТривога\n2\tclear\tALERT\tВідбій\n"
                "Choose template from list for finish alert sms:\n"
                "Subscription saved successfully\n",
            Err());
  // The refused number is reported twice, on the console and in the log; accepted numbers leave no
  // trace in the log.
  EXPECT_EQ("invalid phone number\n", LogText());
  // The districts keep their own communities, as the service gave them.
  EXPECT_EQ(
      std::string(kEarlierSubscription.substr(0, kEarlierSubscription.size() - 1)) +
          R"(,{"region":{"regionId":"9","regionName":"Київська область","regionType":"State","regionChildIds":[)"
          R"({"regionId":"108","regionName":"Обухівський район","regionType":"District","regionChildIds":[)"
          R"({"regionId":"109","regionName":"Обухівська територіальна громада","regionType":"Community","regionChildIds":[]},)"
          R"({"regionId":"110","regionName":"Українська територіальна громада","regionType":"Community","regionChildIds":[]}]},)"
          R"({"regionId":"101","regionName":"Бучанський район","regionType":"District","regionChildIds":[)"
          R"({"regionId":"102","regionName":"Бучанська територіальна громада","regionType":"Community","regionChildIds":[]},)"
          R"({"regionId":"103","regionName":"Ірпінська територіальна громада","regionType":"Community","regionChildIds":[]},)"
          R"({"regionId":"104","regionName":"Гостомельська територіальна громада","regionType":"Community","regionChildIds":[]}]}]},)"
          R"("phones":["0501234567","380501234567"],)"
          R"("alarm_sms":{"Name":"alarm","Title":"ALERT","Message":"Тривога"},)"
          R"("clear_sms":{"Name":"clear","Title":"ALERT","Message":"Відбій"}}])",
      Content("storage.data"));
}

TEST_F(MonitorAddTest, WithoutUsableTemplatesTheRegionAloneIsSaved) {
  for (const char* templates : {"<none>", "[]", "not json"}) {
    SCOPED_TRACE(templates);
    // The previous pass appended a subscription, so the file is put back before the next one.
    WriteFile(Path("storage.data"), kEarlierSubscription);
    // Removing a file that does not exist is no error for std::filesystem::remove, so the first
    // pass needs no special case.
    std::filesystem::remove(Path("templates.conf"));
    if (std::string_view(templates) != "<none>") WriteFile(Path("templates.conf"), templates);
    err_.str("");
    // Region 3 is the fourth in the list: Вінницька область, which has no districts.
    Input("3\n");
    // The script ends after the region. If the phone question were asked here, the input would run
    // out and the command would fail.
    ASSERT_TRUE(MonitorAdd(console_, storage_, alertApi_));
    EXPECT_EQ("Fetching regions...\n\n" + std::string(kSampleRegionChoice) +
                  "\nВінницька область\n\nSubscription saved successfully\n",
              Err());
    // Dropping the last character removes the closing bracket of the seeded array, so the new
    // entry can follow after a comma. Phones that were never asked for are stored as null, unlike
    // the empty list saved after an immediate "q".
    EXPECT_EQ(std::string(kEarlierSubscription.substr(0, kEarlierSubscription.size() - 1)) +
                  R"(,{"region":{"regionId":"1","regionName":"Вінницька область","regionType":"State",)"
                  R"("regionChildIds":[]},"phones":null,"alarm_sms":{"Name":"","Title":"","Message":""},)"
                  R"("clear_sms":{"Name":"","Title":"","Message":""}}])",
              Content("storage.data"));
  }
}

TEST_F(MonitorAddTest, RegionChoice) {
  struct Case {
    const char* input;
    const char* error;  // empty: Вінницька область is saved
  };
  // Words that are not numbers are skipped: "x 3" counts as one choice, "x y" as none. An empty
  // line, ended input and -1 are refused like several choices, while -2 is out of range. The range
  // is checked before the count, so "3 26" complains about 26.
  const Case cases[] = {
      {"3\n", ""},
      {"x 3\n", ""},
      {"3 5\n", "choose only one region to observe"},
      {"3 3\n", "choose only one region to observe"},
      {"\n", "choose only one region to observe"},
      {"", "choose only one region to observe"},
      {"-1\n", "choose only one region to observe"},
      {"26\n", "region number 26 is not in the list"},
      {"3 26\n", "region number 26 is not in the list"},
      {"-2\n", "region number -2 is not in the list"},
      {"x y\n", "no region chosen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    WriteFile(Path("storage.data"), kEarlierSubscription);
    Input(c.input);
    const auto result = MonitorAdd(console_, storage_, alertApi_);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      // Position 3 in the list is the region whose id is "1".
      EXPECT_EQ("1", added().Region.RegionId);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(c.error, result.error().Message());
      EXPECT_EQ(kEarlierSubscription, Content("storage.data"));
    }
  }
}

// An empty line takes the whole list. Here the list is empty, so the outcome is no region, not too
// many.
TEST_F(MonitorAddTest, AServiceWithoutRegionsGivesNoRegion) {
  alerts_.Reply("GET", "/api/v3/regions", {200, R"({"states":[]})"});
  Input("\n");
  EXPECT_EQ("no region chosen", MonitorAdd(console_, storage_, alertApi_).error().Message());
  EXPECT_EQ(kEarlierSubscription, Content("storage.data"));
}

TEST_F(MonitorAddTest, ChildrenChoice) {
  struct Case {
    const char* input;
    std::vector<std::string> children;
    const char* error;
  };
  // The three districts have positions 0 to 2, so 3 is the first one outside. An empty line takes
  // all of them, but "a b" is not treated as empty. Repeated numbers are kept: "1 1" stores
  // district 105 twice.
  const Case cases[] = {
      {"\n", {"101", "105", "108"}, ""},
      {"0 2\n", {"101", "108"}, ""},
      {"2 0\n", {"108", "101"}, ""},
      {"1 1\n", {"105", "105"}, ""},
      {"3\n", {}, "region number 3 is not in the list"},
      {"a b\n", {}, "no child region chosen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    WriteFile(Path("storage.data"), kEarlierSubscription);
    // Region 9 has districts, so a second question follows. No templates are written in this test,
    // which lets the dialogue finish right after the district line.
    Input(std::string("9\n") + c.input);
    const auto result = MonitorAdd(console_, storage_, alertApi_);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      const Subscription s = added();
      EXPECT_EQ("9", s.Region.RegionId);
      EXPECT_EQ(c.children, ids(s.Region.Children()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(c.error, result.error().Message());
      EXPECT_EQ(kEarlierSubscription, Content("storage.data"));
    }
  }
}

TEST_F(MonitorAddTest, PhoneNumbersAreCheckedAndKeptAsTyped) {
  // Without templates the command would skip the phone question.
  WriteFile(Path("templates.conf"), kTwoTemplates);
  struct Case {
    const char* line;
    bool accepted;
  };
  // Length alone does not decide: "501234567" and "050123456" both have nine characters, yet only
  // the first passes. A refused line, even an empty one, does not end the loop; the next line is
  // read as another number.
  const Case cases[] = {
      {"0501234567", true},      // ten digits with the leading 0
      {"380501234567", true},    // twelve digits with the country code
      {"0441234567", true},      // a Kyiv landline
      {"501234567", true},       // nine digits, without the trunk 0
      {"12345678", false},       // eight characters
      {"+380501234567", false},  // thirteen characters
      {"Q", false},              // not the end mark, and no number
      {"050123456", false},      // nine characters, but too short a number
      {"0501234abc", false},     // keypad letters would be read as digits
      {"0501234567x1", false},   // an extension
      {"", false},               // an empty line
      {"q ", false},             // the end mark is "q" alone
  };
  // Region 3 has no districts, so the lines after it go straight to the phone question.
  std::string input = "3\n";
  std::string expectedConsole;
  std::vector<std::string> expectedPhones;
  size_t refused = 0;
  for (const Case& c : cases) {
    input += std::string(c.line) + "\n";
    if (c.accepted) {
      expectedConsole += "Added phone number: " + std::string(c.line) + "\n";
      // The expected value is the typed text itself; no country code is added and no leading 0
      // removed.
      expectedPhones.push_back(c.line);
    } else {
      expectedConsole += "invalid phone number\n";
      ++refused;
    }
  }
  Input(input + "q\n1\n1\n");
  ASSERT_TRUE(MonitorAdd(console_, storage_, alertApi_));
  const std::string prompt = "Input phone number(type 'q' if you want to exit):\n";
  const size_t start = Err().find(prompt);
  // Must stop the test here, since adding the prompt length to npos would wrap around to a wrong
  // offset.
  ASSERT_NE(std::string::npos, start);
  EXPECT_EQ(expectedConsole, Err().substr(start + prompt.size(), expectedConsole.size()));
  // The marker value makes an unset phone list show up as a plain mismatch instead of an access to
  // an empty optional.
  EXPECT_EQ(expectedPhones, added().Phones.value_or(std::vector<std::string>{"<none>"}));
  std::string expectedLog;
  for (size_t i = 0; i < refused; ++i) expectedLog += "invalid phone number\n";
  EXPECT_EQ(expectedLog, LogText());
}

TEST_F(MonitorAddTest, QAtOnceSavesAnEmptyPhoneList) {
  WriteFile(Path("templates.conf"), kTwoTemplates);
  Input("3\nq\n2\n2\n");
  ASSERT_TRUE(MonitorAdd(console_, storage_, alertApi_));
  const Subscription s = added();
  EXPECT_EQ(std::vector<std::string>{}, s.Phones.value_or(std::vector<std::string>{"<none>"}));
  EXPECT_EQ((SmsTemplate{"clear", "ALERT", "Відбій"}), s.AlarmSms);
  EXPECT_EQ(s.AlarmSms, s.ClearSms);
  // An empty list and an unset one differ in the file: asked and left empty gives [], never asked
  // gives null.
  EXPECT_NE(std::string::npos, Content("storage.data").find(R"("phones":[],)"));
}

TEST_F(MonitorAddTest, EndOfInputWhileReadingPhonesEndsWithoutSaving) {
  WriteFile(Path("templates.conf"), kTwoTemplates);
  // The input ends after a complete number, in the middle of a line, and before any number. Even a
  // number already accepted is not saved without the closing "q".
  for (const char* input : {"3\n0501234567\n", "3\n0501234567\nabc", "3\n"}) {
    SCOPED_TRACE(input);
    Input(input);
    const auto result = MonitorAdd(console_, storage_, alertApi_);
    ASSERT_FALSE(result);
    EXPECT_EQ("input ended before the phone numbers were closed with 'q'", result.error().Message());
    EXPECT_EQ(kEarlierSubscription, Content("storage.data"));
  }
}

TEST_F(MonitorAddTest, TemplateNumbersOutsideTheListEndWithoutSaving) {
  WriteFile(Path("templates.conf"), kTwoTemplates);
  // The alarm answer, then the clear answer.
  for (const char* answers : {"0\n", "3\n", "x\n", "-1\n", "", "1\n0\n", "1\n3\n", "1\n"}) {
    SCOPED_TRACE(answers);
    // Templates are numbered from 1, unlike regions, so 0 and 3 lie just outside the list of two.
    // With "1\n" the alarm answer is valid and the clear question finds no input.
    Input(std::string("3\n0501234567\nq\n") + answers);
    const auto result = MonitorAdd(console_, storage_, alertApi_);
    ASSERT_FALSE(result);
    EXPECT_EQ("invalid template index", result.error().Message());
    EXPECT_EQ(kEarlierSubscription, Content("storage.data"));
  }
}

TEST_F(MonitorAddTest, ServiceErrorsEndTheDialogueBeforeAnyQuestion) {
  // One reply fails by its status, the other arrives with 200 but has a body that cannot be
  // parsed.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{503, "down"}, {200, "<html>"}}) {
    SCOPED_TRACE(body);
    alerts_.Reply("GET", "/api/v3/regions", {status, body});
    err_.str("");
    Input("3\n");
    const auto result = MonitorAdd(console_, storage_, alertApi_);
    ASSERT_FALSE(result);
    // Asks the service again under the same canned reply, which shows that MonitorAdd hands on the
    // error of Regions() unchanged.
    EXPECT_EQ(alertApi_.Regions().error(), result.error());
    EXPECT_EQ("Fetching regions...\n\n", Err());
    EXPECT_EQ(kEarlierSubscription, Content("storage.data"));
  }
}

// Stores three subscriptions that differ in region id, region name and last phone digit, so the
// output shows which one was picked. before_ holds the file content to compare with when nothing
// may change.
class MonitorListAndRemoveTest : public test::CommandTest {
 protected:
  void SetUp() override {
    for (const char* id : {"1", "2", "3"}) {
      Subscription s;
      s.Region = {id, std::string("Регіон ") + id, "State", std::vector<DtoRegion>{}};
      s.Phones = std::vector<std::string>{"050123456" + std::string(id)};
      s.AlarmSms = {"alarm", "ALERT", "Тривога"};
      subscriptions_.push_back(s);
    }
    const auto written = storage_.RewriteSubscriptions(subscriptions_);
    ASSERT_TRUE(written);
    before_ = Content("storage.data");
  }

  // Repeats the layout of PrintSubscription for one stored entry. ClearSms is left empty in SetUp,
  // so there is no OnAlarmFinished line.
  static std::string printed(const std::string& id) {
    return "Регіон " + id + "\nPhones:\n050123456" + id + "\nTemplates:\n\tOnAlarmStarted:  alarm\tALERT\tТривога\n";
  }

  std::vector<Subscription> subscriptions_;
  std::string before_;
};

TEST_F(MonitorListAndRemoveTest, MonitorNumbersEachSubscriptionFromOne) {
  ASSERT_TRUE(Monitor(console_, storage_));
  EXPECT_EQ("1\t" + printed("1") + "2\t" + printed("2") + "3\t" + printed("3"), Err());
  std::filesystem::remove(Path("storage.data"));
  // A missing file is reported as an error, not as an empty listing.
  EXPECT_EQ("0 items in storage.data", Monitor(console_, storage_).error().Message());
}

TEST_F(MonitorListAndRemoveTest, RemoveAsksAndRemovesOnlyOnY) {
  const std::string question = "Are you really want to remove following item?(enter 'y' or 'n')\n" + printed("2");
  // Only a line that is exactly "y" removes. Other answers, and ended input, still return success,
  // because declining is not a failure.
  for (const char* answer : {"n\n", "Y\n", "yes\n", "\n", ""}) {
    SCOPED_TRACE(answer);
    Input(answer);
    err_.str("");
    ASSERT_TRUE(MonitorRemove(console_, storage_, 2));
    EXPECT_EQ(question, Err());
    EXPECT_EQ(before_, Content("storage.data"));
  }
  Input("y\n");
  err_.str("");
  ASSERT_TRUE(MonitorRemove(console_, storage_, 2));
  EXPECT_EQ(question + "Subscription removed successfully\n", Err());
  // Record 2 is index 1 of the vector, so entries 0 and 2 remain, in their old order.
  EXPECT_EQ(storage::EncodeSubscriptions({subscriptions_[0], subscriptions_[2]}), Content("storage.data"));
}

TEST_F(MonitorListAndRemoveTest, RemoveUnderUmask077KeepsTheFilesModeOwnerAndGroupForTheService) {
  // The service reads the file through its group; an administrator with a strict umask removes one.
  // Only root can give the file to another user and group; otherwise the tests' own stand in.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t serviceGroup = root ? 4343 : ::getegid();
  const std::filesystem::path path = Path("storage.data");
  ASSERT_EQ(0, ::chown(path.c_str(), owner, serviceGroup));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  Input("y\n");
  // Under this umask a newly created file would get no group permissions, so 0640 survives only if
  // the mode is set explicitly. The umask belongs to the whole process and is restored before the
  // first ASSERT, which could otherwise leave it in force for later tests.
  const mode_t old = ::umask(077);
  const auto removed = MonitorRemove(console_, storage_, 1);
  ::umask(old);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(storage::EncodeSubscriptions({subscriptions_[1], subscriptions_[2]}), Content("storage.data"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(owner, st.st_uid);
  EXPECT_EQ(serviceGroup, st.st_gid);
}

TEST_F(MonitorListAndRemoveTest, RemoveRefusesNumbersOutsideTheList) {
  // Valid numbers are 1 to 3; 0 and 4 are the nearest ones outside.
  for (const int64_t number : {0, 4, -1}) {
    SCOPED_TRACE(number);
    Input("y\n");
    const auto result = MonitorRemove(console_, storage_, number);
    ASSERT_FALSE(result);
    EXPECT_EQ("invalid record number", result.error().Message());
  }
  // The number is checked before the question is printed, so the waiting "y" has no effect.
  // Checking after the loop covers all three passes, as the console text accumulates.
  EXPECT_EQ("", Err());
  EXPECT_EQ(before_, Content("storage.data"));
}

TEST_F(MonitorListAndRemoveTest, RemoveKeepsWhatAnotherCommandAddedMeanwhile) {
  Subscription other = subscriptions_[0];
  other.Region.RegionId = "4";
  // The callback saves a fourth subscription while the command is waiting for its answer, after
  // the list was read. The ASSERT inside ends only the lambda, not the test.
  test::AnswerAfter input("y\n", [&] { ASSERT_TRUE(storage_.SaveSubscription(other)); });
  std::istream in(&input);
  // Reads from the special input but writes to the fixture's own sink, so Err() still sees the
  // output.
  cli_utils::Console console(errSink_, processLog_, in);

  const auto result = MonitorRemove(console, storage_, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ("storage.data was changed by someone else meanwhile; nothing was removed, try again",
            result.error().Message());
  // All four entries must remain: the newcomer is not lost, and record 2 is not removed despite
  // the "y".
  auto expected = subscriptions_;
  expected.push_back(other);
  EXPECT_EQ(storage::EncodeSubscriptions(expected), Content("storage.data"));
  EXPECT_EQ(std::string::npos, Err().find("removed successfully"));
}

}  // namespace
}  // namespace kelvaro::cli

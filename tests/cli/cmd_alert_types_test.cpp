/*
 * Drives the commands that list, set and remove a subscription's texts by alert type through typed
 * answers, and compares both the console text and the bytes of storage.data. SetUp writes two
 * subscriptions and three templates, and run feeds a command its answers, one per line, and leaves
 * the output in err_. The steps inside a test build on the file that the earlier steps left, so
 * their order matters.
 */
#include "cli/cmd_alert_types.h"

#include <istream>

#include <gtest/gtest.h>

#include "cli/cmd_monitor.h"
#include "support/command_fixture.h"
#include "support/console_fixture.h"

namespace kelvaro::cli {
namespace {

using storage::SmsTemplate;
using storage::Subscription;
using test::WriteFile;

// The order gives the numbers that the tests type: 1 is alarm, 2 is clear and 3 is chem. 4 is the
// first number outside the list.
constexpr std::string_view kTemplates =
    R"([{"Name":"alarm","Title":"ALERT","Message":"Тривога"},{"Name":"clear","Title":"ALERT","Message":"Відбій"},)"
    R"({"Name":"chem","Title":"ALERT","Message":"Хімічна загроза: зачиніть вікна"}])";

// The numbers are the answers that the tests type: "4" picks CHEMICAL, "1" picks AIR, and "6" is
// the first one outside the list.
constexpr std::string_view kTypeChoice =
    "Choose alert type:\n"
    "1\tAIR\tПовітряна тривога, Air raid alert\n"
    "2\tARTILLERY\tЗагроза артобстрілу, Threat of artillery shelling\n"
    "3\tURBAN_FIGHTS\tЗагроза вуличних боїв, Threat of street fighting\n"
    "4\tCHEMICAL\tХімічна загроза, Chemical threat\n"
    "5\tNUCLEAR\tРадіаційна загроза, Radiation threat\n";

class AlertTypesTest : public test::CommandTest {
 protected:
  void SetUp() override {
    // The two records differ in their region alone, so a text stored in the wrong one shows when
    // the file is compared.
    for (const char* id : {"1", "2"}) {
      Subscription s;
      s.Region = {id, std::string("Регіон ") + id, "State", std::vector<region::DtoRegion>{}};
      s.Phones = std::vector<std::string>{"0501234567"};
      s.AlarmSms = {"alarm", "ALERT", "Тривога"};
      s.ClearSms = {"clear", "ALERT", "Відбій"};
      subscriptions_.push_back(s);
    }
    ASSERT_TRUE(storage_.RewriteSubscriptions(subscriptions_));
    WriteFile(Path("templates.conf"), kTemplates);
    before_ = Content("storage.data");
  }

  // Runs `act` on subscription `number` with `input` typed; the console starts empty.
  Result<void> run(Result<void> (*act)(cli_utils::Console&, const storage::Storage&, int64_t), int64_t number,
                   std::string input) {
    // Without this the output of the previous command would stand before this one's, and the tests
    // compare the whole text.
    err_.str("");
    Input(std::move(input));
    return act(console_, storage_, number);
  }

  // In file order, so index 1 is the record that the commands call number 2.
  std::vector<Subscription> subscriptions_;
  std::string before_;
};

TEST_F(AlertTypesTest, SetListShowAndRemoveTheTextsOfOneType) {
  // CHEMICAL, its alarm from template 3, no clear.
  ASSERT_TRUE(run(AlertTypeTextsSet, 2, "4\n3\n0\n"));
  EXPECT_EQ("Регіон 2\n" + std::string(kTypeChoice) +
                "Choose template from list for start alert sms of CHEMICAL (0 for none):\n"
                "1\talarm\tALERT\tТривога\n2\tclear\tALERT\tВідбій\n3\tchem\tALERT\tХімічна загроза: зачиніть вікна\n"
                "Choose template from list for finish alert sms of CHEMICAL (0 for none):\n"
                "Templates by alert type saved successfully\n",
            Err());
  // Only the second record may change; the first is encoded again as SetUp made it. The answer 0
  // must leave the map of clear texts empty rather than store an empty text.
  Subscription expected = subscriptions_[1];
  expected.AlarmSmsByType = {{"CHEMICAL", {"chem", "ALERT", "Хімічна загроза: зачиніть вікна"}}};
  EXPECT_EQ(storage::EncodeSubscriptions({subscriptions_[0], expected}), Content("storage.data"));

  // Set again: both texts now, replacing the alarm; and an alarm of its own for air alerts.
  ASSERT_TRUE(run(AlertTypeTextsSet, 2, "4\n3\n2\n"));
  ASSERT_TRUE(run(AlertTypeTextsSet, 2, "1\n1\n0\n"));
  expected.ClearSmsByType = {{"CHEMICAL", {"clear", "ALERT", "Відбій"}}};
  expected.AlarmSmsByType["AIR"] = {"alarm", "ALERT", "Тривога"};
  EXPECT_EQ(storage::EncodeSubscriptions({subscriptions_[0], expected}), Content("storage.data"));

  // AIR stands first although it was added last, because the map keeps the types in the order of
  // their names. It has no finish line, since its clear answer was 0.
  const std::string section =
      "Templates by alert type:\n"
      "\tAIR (Повітряна тривога, Air raid alert)\n"
      "\t\tOnAlarmStarted:  alarm\tALERT\tТривога\n"
      "\tCHEMICAL (Хімічна загроза, Chemical threat)\n"
      "\t\tOnAlarmStarted:  chem\tALERT\tХімічна загроза: зачиніть вікна\n"
      "\t\tOnAlarmFinished: clear\tALERT\tВідбій\n";
  ASSERT_TRUE(run(AlertTypeTexts, 2, ""));
  EXPECT_EQ("Регіон 2\n" + section, Err());
  ASSERT_TRUE(run(AlertTypeTexts, 1, ""));
  EXPECT_EQ("Регіон 1\nNo templates by alert type\n", Err());
  // Monitor takes no record number and so cannot go through run, which would have cleared the
  // output.
  err_.str("");
  ASSERT_TRUE(Monitor(console_, storage_));
  const std::string plainLines = "\nPhones:\n0501234567\nTemplates:\n\tOnAlarmStarted:  alarm\tALERT\tТривога\n"
                                 "\tOnAlarmFinished: clear\tALERT\tВідбій\n";
  EXPECT_EQ("1\tРегіон 1" + plainLines + "2\tРегіон 2" + plainLines + section, Err());

  // Remove chooses among the subscription's own types, and asks first.
  const std::string question = "Регіон 2\nChoose alert type:\n1\tAIR\tПовітряна тривога, Air raid alert\n"
                               "2\tCHEMICAL\tХімічна загроза, Chemical threat\n"
                               "Are you really want to remove following item?(enter 'y' or 'n')\n"
                               "\tCHEMICAL (Хімічна загроза, Chemical threat)\n"
                               "\t\tOnAlarmStarted:  chem\tALERT\tХімічна загроза: зачиніть вікна\n"
                               "\t\tOnAlarmFinished: clear\tALERT\tВідбій\n";
  const std::string both = Content("storage.data");
  // The numbers now count the subscription's own types, so 2 is CHEMICAL here and not ARTILLERY.
  // The answer "n" has to leave the file as it was.
  ASSERT_TRUE(run(AlertTypeTextsRemove, 2, "2\nn\n"));
  EXPECT_EQ(question, Err());
  EXPECT_EQ(both, Content("storage.data"));
  ASSERT_TRUE(run(AlertTypeTextsRemove, 2, "2\ny\n"));
  EXPECT_EQ(question + "Templates by alert type removed successfully\n", Err());
  // With CHEMICAL gone, AIR is the only type left and has the number 1.
  ASSERT_TRUE(run(AlertTypeTextsRemove, 2, "1\ny\n"));
  EXPECT_EQ(before_, Content("storage.data")) << "without texts by type the file is as it was, byte for byte";
}

TEST_F(AlertTypesTest, RefusedAnswersEndTheDialogueWithNothingWritten) {
  using Act = Result<void> (*)(cli_utils::Console&, const storage::Storage&, int64_t);
  struct Case {
    const char* name;
    Act act;
    int64_t number;
    std::string input;
    std::string error;
  };
  // Several inputs hold valid answers after the bad one, so a command that went on past its
  // mistake would end in a save or in another error.
  const Case cases[] = {
      {"list: no such subscription", AlertTypeTexts, 3, "", "invalid record number"},
      {"set: no such subscription", AlertTypeTextsSet, 0, "4\n3\n0\n", "invalid record number"},
      {"set: a type number outside the list", AlertTypeTextsSet, 1, "6\n3\n0\n", "invalid alert type index"},
      {"set: no type number", AlertTypeTextsSet, 1, "CHEMICAL\n3\n0\n", "invalid alert type index"},
      {"set: a template number outside the list", AlertTypeTextsSet, 1, "4\n4\n0\n", "invalid template index"},
      {"set: a bad clear template number", AlertTypeTextsSet, 1, "4\n3\n-1\n", "invalid template index"},
      {"set: an empty answer is no template", AlertTypeTextsSet, 1, "4\n\n", "invalid template index"},
      {"set: neither template", AlertTypeTextsSet, 1, "4\n0\n0\n", "no template chosen"},
      {"remove: no such subscription", AlertTypeTextsRemove, -1, "1\ny\n", "invalid record number"},
      {"remove: nothing to remove", AlertTypeTextsRemove, 1, "1\ny\n", "subscription 1 has no templates by alert type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.act, c.number, c.input);
    ASSERT_FALSE(result);
    EXPECT_EQ(c.error, result.error().Message());
    EXPECT_EQ(before_, Content("storage.data"));
  }

  // The templates go first, while storage.data still holds subscription 1, so this error can only
  // be about them. The list command then fails on the missing subscriptions.
  std::filesystem::remove(Path("templates.conf"));
  EXPECT_EQ("sms templates not found", run(AlertTypeTextsSet, 1, "4\n3\n0\n").error().Message());
  std::filesystem::remove(Path("storage.data"));
  EXPECT_EQ("0 items in storage.data", run(AlertTypeTexts, 1, "").error().Message());
}

TEST_F(AlertTypesTest, RemoveOffersANameTheServiceDoesNotUseAndARewriteKeepsAnotherCommandsChange) {
  // The name holds an escape sequence that clears a terminal. The expected text has a space in
  // place of the escape character, so the terminal shows the rest as plain letters.
  subscriptions_[0].ClearSmsByType = {{"air\x1b[2J", {"clear", "ALERT", "Відбій"}}};
  ASSERT_TRUE(storage_.RewriteSubscriptions(subscriptions_));
  ASSERT_TRUE(run(AlertTypeTextsRemove, 1, "1\nn\n"));
  EXPECT_EQ("Регіон 1\nChoose alert type:\n1\tair [2J\tnot a type the alert service names\n"
            "Are you really want to remove following item?(enter 'y' or 'n')\n"
            "\tair [2J (not a type the alert service names)\n\t\tOnAlarmFinished: clear\tALERT\tВідбій\n",
            Err());

  // Another command adds a subscription while the operator answers: nothing is set, nothing lost.
  test::AnswerAfter input("4\n3\n0\n", [&] { ASSERT_TRUE(storage_.SaveSubscription(subscriptions_[1])); });
  // A console of its own is needed, since the fixture's one does not read from the stream that
  // changes the file between the command's read and its save.
  std::istream in(&input);
  cli_utils::Console console(errSink_, processLog_, in);
  const auto result = AlertTypeTextsSet(console, storage_, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ("storage.data was changed by someone else meanwhile; nothing was changed, try again",
            result.error().Message());
  // Two records from the rewrite and the one added meanwhile make three. The first still has no
  // alarm text by type, so the CHEMICAL choice was not saved.
  EXPECT_EQ(3u, storage_.ReadSubscriptions()->size());
  EXPECT_TRUE(storage_.ReadSubscriptions()->front().AlarmSmsByType.empty());
}

}  // namespace
}  // namespace kelvaro::cli

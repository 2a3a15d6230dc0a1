// The interactive commands as the program runs them: settings, command words, standard input, the
// exit status and the files left behind.
#include <gtest/gtest.h>

#include "support/command_fixture.h"
#include "support/program.h"
#include "support/text.h"

namespace kelvaro {
namespace {

using test::kSampleRegionChoice;
using test::kTwoTemplates;
using test::ProgramResult;
using test::RunInProcess;
using test::StripLogPrefixes;
using test::WriteFile;

// Each test gets a new folder and a new fake alert service. Several runs within one test share the
// folder, and what one run saves is found there by the next.
class CommandsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts_.Reply("GET", "/api/v3/regions", {200, test::SampleRegionsJson()});
    settings("");
  }

  // settings.toml pointing the program at the fake alert service, followed by `more`.
  void settings(std::string_view more) {
    // Replaces the whole file on each call. `more` has to come last because it may open a TOML
    // table, and keys written after a table header would belong to that table.
    WriteFile(dir_ / "settings.toml", "ALERT_API_BASE_URL = \"" + alerts_.BaseUrl() +
                                          "\"\nALERT_API_KEY = \"program-key\"\n" + std::string(more));
  }
  // Runs the program with the test folder and with `input` as its standard input; without `input`
  // the program meets the end of input at once.
  ProgramResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunInProcess(args, dir_.Path(), input);
  }
  std::string content(std::string_view name) const {
    // The marker tells a file that was never created from one that exists but is empty.
    return std::filesystem::exists(dir_ / name) ? test::ReadFile(dir_ / name) : "<none>";
  }

  test::TempDir dir_;
  test::FakeHttpServer alerts_;
};

TEST_F(CommandsProgramTest, RegionsListsTheServiceRegions) {
  const auto r = run({"regions"});
  EXPECT_EQ(0, r.exitStatus);
  // The listing goes to standard error, so standard output stays empty.
  EXPECT_EQ("", r.out);
  EXPECT_EQ("Fetching regions...\n\n" + std::string(test::kSampleRegionsListing), r.err);
  ASSERT_EQ(1u, alerts_.Requests().size());
  // The key from settings.toml must reach the service as the bare header value, with no scheme
  // word before it.
  EXPECT_EQ(std::vector<std::string>{"program-key"}, alerts_.Requests()[0].HeaderValues("Authorization"));
}

TEST_F(CommandsProgramTest, SubscriptionAddListAndRemove) {
  WriteFile(dir_ / "templates.conf", kTwoTemplates);
  // The lines answer the prompts in order: region, a refused phone, a good phone, q to close the
  // phone list, then the alarm and the clear template. The 3 is a position in the printed choice,
  // not an id: it picks the region whose regionId is 1.
  const auto add = run({"monitor", "add"}, "3\n12345678\n0501234567\nq\n1\n2\n");
  EXPECT_EQ(0, add.exitStatus) << add.err;
  const std::string stripped = StripLogPrefixes(add.err);
  // The refusal is a console line and then the same text as a log line with its time.
  EXPECT_NE(std::string::npos, stripped.find("exit):\ninvalid phone number\ninvalid phone number\nAdded phone"))
      << add.err;
  // Without stripping, the two refusal lines must not follow each other directly, because the
  // second one carries the log's date and time. Together with the check above this proves one
  // console line and one log line.
  EXPECT_EQ(std::string::npos, add.err.find("exit):\ninvalid phone number\ninvalid phone number\n")) << add.err;
  EXPECT_TRUE(add.err.ends_with("Subscription saved successfully\n")) << add.err;
  // The record holds the name, title and message of both templates, not their numbers in the list.
  const std::string saved =
      R"([{"region":{"regionId":"1","regionName":"Вінницька область","regionType":"State","regionChildIds":[]},)"
      R"("phones":["0501234567"],"alarm_sms":{"Name":"alarm","Title":"ALERT","Message":"Тривога"},)"
      R"("clear_sms":{"Name":"clear","Title":"ALERT","Message":"Відбій"}}])";
  EXPECT_EQ(saved, content("storage.data"));

  const auto list = run({"monitor"});
  EXPECT_EQ(0, list.exitStatus);
  EXPECT_EQ(
      "1\tВінницька область\nPhones:\n0501234567\nTemplates:\n"
      "\tOnAlarmStarted:  alarm\tALERT\tТривога\n\tOnAlarmFinished: clear\tALERT\tВідбій\n",
      list.err);

  // Declining is a normal end with status 0, and the stored bytes stay the same.
  const auto keep = run({"monitor", "remove", "1"}, "n\n");
  EXPECT_EQ(0, keep.exitStatus);
  EXPECT_EQ(saved, content("storage.data"));
  // One subscription is stored, so 2 is outside the list and the command fails although y is
  // waiting on the input.
  const auto outside = run({"monitor", "remove", "2"}, "y\n");
  EXPECT_EQ(1, outside.exitStatus);
  EXPECT_EQ("invalid record number\n", StripLogPrefixes(outside.err));
  const auto remove = run({"monitor", "remove", "1"}, "y\n");
  EXPECT_EQ(0, remove.exitStatus);
  EXPECT_TRUE(remove.err.ends_with("Subscription removed successfully\n")) << remove.err;
  // Removing the last subscription leaves an empty list in the file, not a missing file.
  EXPECT_EQ("[]", content("storage.data"));
}

TEST_F(CommandsProgramTest, TemplateAddListAndRemove) {
  const auto add = run({"template", "add"}, "alarm\nТривога\n");
  EXPECT_EQ(0, add.exitStatus) << add.err;
  EXPECT_EQ("Enter new template name:\nEnter new template message:\nTemplate saved successfully\n", add.err);
  // The name is already taken, so the run ends before it asks for a message and the x is never
  // used.
  const auto twice = run({"template", "add"}, "alarm\nx\n");
  EXPECT_EQ(1, twice.exitStatus);
  EXPECT_EQ("Enter new template name:\ntemplate with the name 'alarm' already exists\n", StripLogPrefixes(twice.err));

  const auto list = run({"template"});
  EXPECT_EQ(0, list.exitStatus);
  // The settings of this test name no SMS provider, so the title falls back to "Empty Sender".
  EXPECT_EQ("1\talarm\tEmpty Sender\tТривога\n", list.err);

  const auto remove = run({"template", "remove", "1"}, "y\n");
  EXPECT_EQ(0, remove.exitStatus);
  EXPECT_EQ(
      "Are you really want to remove following item?(enter 'y' or 'n')\n1\talarm\tEmpty Sender\tТривога\n"
      "Template removed successfully\n",
      remove.err);
  EXPECT_EQ("[]", content("templates.conf"));
  // The file now holds [], which the listing reports as an error with status 1, not as an empty
  // success.
  const auto empty = run({"template"});
  EXPECT_EQ(1, empty.exitStatus);
  EXPECT_EQ("sms templates storage is empty\n", StripLogPrefixes(empty.err));
}

TEST_F(CommandsProgramTest, NewTemplateTitleIsTheFirstProvidersOriginator) {
  struct Case {
    const char* providers;
    const char* title;
  };
  // In the third case smsclub stands second in the file but wins with priority 1 over 2, so
  // "first" means priority order. In the last case the provider name differs in letter case, is
  // not recognised, and the title falls back.
  const Case cases[] = {
      {"", "Empty Sender"},
      {"[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_ORIGINATOR = \"ALERT\"\n", "ALERT"},
      {"[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 2\nSMS_ORIGINATOR = \"TURBO\"\n"
       "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"smsclub\"\nSMS_PROVIDER_PRIORITY = 1\nSMS_ORIGINATOR = \"CLUB\"\n",
       "CLUB"},
      {"[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"TurboSMS\"\nSMS_ORIGINATOR = \"ALERT\"\n", "Empty Sender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.providers);
    settings(c.providers);
    // Every case adds the same name, so a file left by the case before would make the add fail as
    // a duplicate.
    std::filesystem::remove(dir_ / "templates.conf");
    const auto r = run({"template", "add"}, "n\nm\n");
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(std::string(R"([{"Name":"n","Title":")") + c.title + R"(","Message":"m"}])", content("templates.conf"));
  }
}

TEST_F(CommandsProgramTest, AlertServiceFailuresEndTheCommandsAndChangeNothing) {
  // A known starting content lets the checks below show that a failed command left the file alone.
  WriteFile(dir_ / "storage.data", "[]");
  struct Case {
    int status;
    const char* body;
    const char* fatalStart;
  };
  // The first case fails by its HTTP status and shows the reply body as the error. The second has
  // status 200, so it fails later, in the JSON parser, whose message begins with its own error id.
  const Case cases[] = {
      {500, "service down", "service down\n"},
      {200, "garbage", "[json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    alerts_.Reply("GET", "/api/v3/regions", {c.status, c.body});
    for (const auto& args : std::vector<std::vector<std::string>>{{"regions"}, {"monitor", "add"}}) {
      SCOPED_TRACE(std::string(c.body) + " " + args[0]);
      // Input is supplied for both commands, so a failure cannot be put down to an early end of
      // input.
      const auto r = run(args, "3\nq\n1\n1\n");
      EXPECT_EQ(1, r.exitStatus);
      EXPECT_TRUE(StripLogPrefixes(r.err).starts_with("Fetching regions...\n\n" + std::string(c.fatalStart))) << r.err;
      EXPECT_EQ("[]", content("storage.data"));
    }
  }
  // Nothing answers at all.
  WriteFile(dir_ / "settings.toml", "ALERT_API_BASE_URL = \"http://127.0.0.1:1\"\n");
  // The settings were written directly because settings() would point the program back at the fake
  // service. Port 1 on the loopback is expected to refuse the connection.
  const auto r = run({"monitor", "add"}, "3\n");
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("[]", content("storage.data"));
}

TEST_F(CommandsProgramTest, TemplateAddOverAFileThatIsNotJsonLeavesItUntouched) {
  WriteFile(dir_ / "templates.conf", "{not json");
  const auto r = run({"template", "add"}, "alarm\nТривога\n");
  // A file that cannot be parsed must stop the add; going on from an empty list would destroy what
  // the user has in it.
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("{not json", content("templates.conf"));
  EXPECT_EQ(std::string::npos, r.err.find("saved successfully")) << r.err;
}

TEST_F(CommandsProgramTest, EndOfInputInThePhoneLoopSavesNothing) {
  WriteFile(dir_ / "templates.conf", kTwoTemplates);
  // The input stops after an accepted phone but before q. The end of input must not count as
  // closing the list, or a half-entered subscription could be saved.
  const auto r = run({"monitor", "add"}, "3\n0501234567\n");
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_TRUE(StripLogPrefixes(r.err).ends_with(
      "Added phone number: 0501234567\ninput ended before the phone numbers were closed with 'q'\n"))
      << r.err;
  // The marker shows that storage.data was not even created.
  EXPECT_EQ("<none>", content("storage.data"));
  EXPECT_NE(std::string::npos, r.err.find(std::string(kSampleRegionChoice))) << r.err;
}

}  // namespace
}  // namespace kelvaro

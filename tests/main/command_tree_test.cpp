/*
 * Runs whole command lines of the program and checks the exit status, standard output and standard
 * error they leave. Each test has its own temporary folder and writes settings.toml there if the
 * run needs it. Most runs go through RunInProcess, a few through RunKelvaro, and the last test
 * builds an App by hand to pass in its own task starter. Messages are compared after
 * StripLogPrefixes, while a comparison of the raw text shows whether a line carried a log prefix
 * at all.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "common/task.h"
#include "main/app.h"
#include "main/command_tree.h"
#include "support/step_clock.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro {
namespace {

using test::RunInProcess;
using test::RunKelvaro;
using test::StripLogPrefixes;
using test::TempDir;
using test::WriteFile;

// GoogleTest builds a new fixture object for each test, so no test sees the settings or data files
// of another. The settings folder exists from the start but stays empty until the test calls
// settings() or writes other files.
class CommandTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder_); }
  void settings(std::string_view toml) { WriteFile(folder_ / "settings.toml", toml); }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path folder_ = dir_ / "etc" / "kelvaro";
};

TEST_F(CommandTreeTest, VersionAloneNeedsNoSettingsFileAndTouchesNoFolder) {
  const auto missing = dir_ / "nowhere";
  const auto r = RunInProcess({"version"}, missing);
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("1.8.0\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CommandTreeTest, EveryOtherCommandLineNeedsTheSettingsFile) {
  const auto missing = dir_ / "nowhere";
  // The help flag, `version` with a further word and an unknown command fail just like the empty
  // command line: the missing file is reported before the words themselves are judged.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"version", "extra"}, {"bogus"}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    const auto r = RunInProcess(args, missing);
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("[Settings:init] - open " + (missing / "settings.toml").string() + ": No such file or directory\n",
              StripLogPrefixes(r.err));
    EXPECT_NE(r.err, StripLogPrefixes(r.err)) << "the fatal line goes through the process log";
  }
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

TEST_F(CommandTreeTest, SettingOfTheWrongTypeStopsTheProgram) {
  // The quotes make this a TOML string, and digits in a string are not converted to the integer
  // that PORT takes.
  settings("PORT = \"8080\"\n");
  const auto r = RunInProcess({"monitor"}, folder_);
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("[Settings:init] - toml: key PORT: expected an integer, found string\n", StripLogPrefixes(r.err));
}

TEST_F(CommandTreeTest, HelpListsTheCommandsInOrderAndCommandsWithoutActionShowHelp) {
  settings("");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}}) {
    const auto r = RunInProcess(args, folder_);
    EXPECT_EQ(0, r.exitStatus);
    // Each search begins where the previous name was found, so a name that appears only earlier in
    // the text is not found. This proves the order along with the presence.
    size_t at = 0;
    for (const char* line : {"test", "monitor", "template", "types", "regions", "start", "check", "version"}) {
      SCOPED_TRACE(line);
      const size_t found = r.out.find(std::string("  ") + line, at);
      // Has to stop the test, because npos would otherwise become the start of the next search.
      ASSERT_NE(std::string::npos, found) << r.out;
      at = found;
    }
    EXPECT_NE(std::string::npos, r.out.find("show list of all regions and their districts"));
    EXPECT_NE(std::string::npos, r.out.find("check the settings, data files and outside services"));
  }
  const auto test = RunInProcess({"test"}, folder_);
  EXPECT_EQ(0, test.exitStatus);
  EXPECT_NE(std::string::npos, test.out.find("test sms send")) << test.out;
  EXPECT_NE(std::string::npos, test.out.find("test email send")) << test.out;

  const auto sms = RunInProcess({"test", "sms", "--help"}, folder_);
  EXPECT_NE(std::string::npos, sms.out.find("--provider TEXT=turbosms")) << sms.out;
  EXPECT_NE(std::string::npos, sms.out.find("phone number to send sms to")) << sms.out;
  const auto check = RunInProcess({"check", "--help"}, folder_);
  EXPECT_NE(std::string::npos, check.out.find("--online")) << check.out;
  const auto remove = RunInProcess({"monitor", "remove", "--help"}, folder_);
  EXPECT_NE(std::string::npos, remove.out.find("--id INT=1")) << remove.out;
}

TEST_F(CommandTreeTest, CheckNeedsNoSettingsFileTouchesNoFolderAndEndsWithTheCounts) {
  const auto missing = dir_ / "nowhere";
  // Lies directly in dir_, which exists, so the program could create it; that makes its absence at
  // the end a real result.
  const auto log = dir_ / "kelvaro.log";
  // One line per file, in the order settings, storage, templates: a missing settings file does not
  // stop the check from looking at the other two.
  const std::string findings = "failure: " + (missing / "settings.toml").string() +
                               ": cannot be read: No such file or directory\n"
                               "failure: " + (missing / "storage.data").string() + ": 0 items in storage.data\n"
                               "failure: " + (missing / "templates.conf").string() + ": sms templates not found\n";
  const auto r = RunInProcess({"check"}, missing, "", log);
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(findings + "check: 3 failures, 0 warnings\n", StripLogPrefixes(r.err));
  EXPECT_TRUE(r.err.starts_with(findings)) << "findings are console lines; only the counts are the fatal line";

  // With --online the three findings stay the same and a fourth failure is added, since the
  // outside services cannot be tried without settings: 3 + 1 = 4.
  const auto online = RunInProcess({"check", "--online"}, missing, "", log);
  EXPECT_EQ(1, online.exitStatus);
  EXPECT_EQ(findings + "failure: outside services: not reached: the settings file could not be read\n"
                       "check: 4 failures, 0 warnings\n",
            StripLogPrefixes(online.err));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(log));

  const auto word = RunInProcess({"check", "online"}, missing, "", log);
  EXPECT_EQ(1, word.exitStatus);
  EXPECT_EQ("check: unexpected argument \"online\"\n", StripLogPrefixes(word.err));
  const auto flag = RunInProcess({"check", "--bogus"}, missing, "", log);
  EXPECT_EQ(1, flag.exitStatus);
  EXPECT_NE(std::string::npos, flag.err.find("--bogus")) << flag.err;
}

TEST_F(CommandTreeTest, CheckOfAGoodConfigurationExitsWithZero) {
  settings(R"(ALERT_API_KEY = "key"
NOTIFICATION_METHODS = []
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_ORIGINATOR = "KELVARO"
SMS_API_KEY = "key"
)");
  // permissions() replaces the whole mode by default, so the file ends up as 0600 whatever the
  // umask was when it was written.
  std::filesystem::permissions(folder_ / "settings.toml", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  WriteFile(folder_ / "storage.data",
            R"([{"region":{"regionId":"25","regionName":"м. Київ","regionType":"State","regionChildIds":[]},)"
            R"("phones":["0671234567"],"alarm_sms":{"Name":"a","Title":"T","Message":"A"},)"
            R"("clear_sms":{"Name":"c","Title":"T","Message":"C"}}])");
  WriteFile(folder_ / "templates.conf", R"([{"Name":"a","Title":"T","Message":"A"}])");
  const auto r = RunInProcess({"check"}, folder_, "", dir_ / "kelvaro.log");
  EXPECT_EQ(0, r.exitStatus);
  // Compared without StripLogPrefixes: on success the counts are a plain console line, whereas
  // after failures they are the fatal line with a log prefix.
  EXPECT_EQ("check: 0 failures, 0 warnings\n", r.err);
}

TEST_F(CommandTreeTest, ArgumentRulesOfTheActions) {
  // Only turbosms is configured, so asking for smsclub in the cases below ends with "provider not
  // found".
  settings("[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string fatalLine;
  };
  // The required values are read from the plain words: `--number 0501234567` and `--id 2` do not
  // stand in for them. `1x` and the bare prefix `0x` are "invalid syntax", while
  // 99999999999999999999 is all digits but above 18446744073709551615, the largest 64-bit value,
  // and so "out of range". The last case passes the argument checks and fails because no
  // storage.data was written.
  const Case cases[] = {
      {{"test", "sms"}, "number is required parameter"},
      {{"test", "sms", "--number", "0501234567"}, "number is required parameter"},
      {{"test", "sms", "0501234567", "smsclub"}, "provider not found"},
      {{"test", "email"}, "email is required parameter"},
      {{"monitor", "remove"}, "id is required"},
      {{"monitor", "remove", "--id", "2"}, "id is required"},
      {{"template", "remove"}, "id is required"},
      {{"monitor", "remove", "abc"}, "parsing \"abc\": invalid syntax"},
      {{"template", "remove", "99999999999999999999"}, "parsing \"99999999999999999999\": value out of range"},
      {{"template", "remove", "1x"}, "parsing \"1x\": invalid syntax"},
      {{"types", "0x"}, "parsing \"0x\": invalid syntax"},
      {{"types", "set"}, "id is required"},
      {{"types", "remove", "3"}, "0 items in storage.data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto r = RunInProcess(c.args, folder_);
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ(c.fatalLine + "\n", StripLogPrefixes(r.err));
  }
}

TEST_F(CommandTreeTest, UsageErrorPrintsTheParserMessageThenAFatalLine) {
  settings("");
  const auto r = RunInProcess({"version", "--bogus"}, folder_);
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_NE(std::string::npos, r.err.find("--bogus")) << r.err;
  const auto notAnInt = RunInProcess({"monitor", "remove", "--id", "abc"}, folder_);
  EXPECT_EQ(1, notAnInt.exitStatus);
}

TEST_F(CommandTreeTest, FlagsAreListedWithTheirTypesAndDefaultsAndTheirValuesAreChecked) {
  settings("");
  const auto sms = RunInProcess({"test", "sms", "--help"}, folder_);
  EXPECT_EQ(0, sms.exitStatus);
  EXPECT_EQ(
      "test sms send\n"
      "Usage: kelvaro test sms [OPTIONS] [...]\n\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  --number TEXT               phone number to send sms to\n"
      "  --provider TEXT=turbosms    sms provider name\n"
      "  --wait                      follow the SMS to its final status and print it (at most DELIVERY_CHECK_MINUTES)\n\n\n",
      sms.out);
  EXPECT_EQ("", sms.err);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 99999999999 would fit in 64 bits but is above 2147483647, so the --id flag refuses it as it
  // refuses `abc`. An option given last without its value is reported with the type it lacks, INT
  // or TEXT.
  const Case cases[] = {
      {{"monitor", "remove", "--id", "abc"}, "Could not convert: --id = abc"},
      {{"template", "remove", "--id", "99999999999"}, "Could not convert: --id = 99999999999"},
      {{"monitor", "remove", "--id"}, "--id: 1 required INT missing"},
      {{"test", "sms", "--number"}, "--number: 1 required TEXT missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = RunInProcess(c.args, folder_);
    EXPECT_EQ(1, r.exitStatus);
    EXPECT_EQ("", r.out);
    // The message comes twice: first from the parser with its hint, then as the fatal line.
    // Stripping the prefix makes the two texts equal.
    EXPECT_EQ(c.message + "\nRun with --help for more information.\n" + c.message + "\n", StripLogPrefixes(r.err));
  }
}

// The program itself: its exit status and what reaches its real standard output and error.
TEST_F(CommandTreeTest, ProgramExitStatusAndStreams) {
  settings("");
  const auto version = RunKelvaro({"version"}, dir_ / "nowhere");
  EXPECT_EQ(0, version.exitStatus);
  EXPECT_EQ("1.8.0\n", version.out);
  EXPECT_EQ("", version.err);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));

  // A command that only groups others prints its help with status 0. The usage line here names
  // just `test`, while `test sms --help` above shows the full `kelvaro test sms`.
  const auto help = RunKelvaro({"test"}, folder_);
  EXPECT_EQ(0, help.exitStatus);
  EXPECT_EQ(
      "test sms send or email\nUsage: test [OPTIONS] [...] [SUBCOMMAND]\n\n"
      "Options:\n  -h,--help                   Print this help message and exit\n\n\n"
      "Subcommands:\n  sms                         test sms send\n  email                       test email send\n\n",
      help.out);
  EXPECT_EQ("", help.err);

  const auto usage = RunKelvaro({"version", "--bogus"}, folder_);
  EXPECT_EQ(1, usage.exitStatus);
  EXPECT_EQ("", usage.out);
  EXPECT_EQ(
      "The following argument was not expected: --bogus\nRun with --help for more information.\n"
      "The following argument was not expected: --bogus\n",
      StripLogPrefixes(usage.err));

  const auto missing = RunKelvaro({"monitor"}, dir_ / "missing");
  EXPECT_EQ(1, missing.exitStatus);
  EXPECT_EQ("[Settings:init] - open " + (dir_ / "missing" / "settings.toml").string() + ": No such file or directory\n",
            StripLogPrefixes(missing.err));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "missing"));
}

// A system that gives no thread at all.
class RefusingTaskStarter final : public ITaskStarter {
 public:
  // The task is dropped without being run. The caller gets an error instead of a thread, and the
  // count lets the test see how often it was asked.
  Result<std::thread> Start(std::function<void()>) override {
    ++asked;
    return Fail("cannot start a task: Resource temporarily unavailable");
  }
  int asked = 0;
};

TEST_F(CommandTreeTest, AnErrorTrackerWhoseTaskCannotStartEndsTheCommandWithStatusOne) {
  settings("SENTRY_DSN = \"http://pubk3y@127.0.0.1:9/1\"\n");
  std::ostringstream out;
  std::ostringstream err;
  StreamSink standardOutput(out);
  StreamSink standardError(err);
  std::istringstream input;
  test::StepClock clock{{.start = test::LocalNoon(), .open = true}};
  RefusingTaskStarter tasks;
  App app({standardOutput, standardError, input, clock, {folder_, dir_ / "kelvaro.log"}, &tasks});
  // The qualification is needed: inside a TEST_F body a plain Run would find the private member
  // testing::Test::Run.
  EXPECT_EQ(1, kelvaro::Run(app, {"kelvaro", "template"}));
  EXPECT_EQ(1, tasks.asked);
  EXPECT_EQ("cannot start a task: Resource temporarily unavailable\n", StripLogPrefixes(err.str()));
  EXPECT_EQ("", out.str());
}

}  // namespace
}  // namespace kelvaro

/*
 * Runs the configuration check on real files in a temporary folder and compares its whole output
 * with the expected text. The fixture writes good settings, subscriptions and templates; a test
 * then damages one of them, and Output runs Check and returns the console text with the counts
 * line added. Online runs reach a local fake HTTP server, and the pair tests a started etcd as
 * well, while the SMTP login is a callback that notes its arguments and gives a prepared answer.
 * The good files give no finding, so what appears comes from the damage.
 */
#include "cli/cmd_check.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "etcd/client.h"
#include "etcd/types.h"
#include "support/alert_replies.h"
#include "support/fake_http_server.h"
#include "restapi/utils.h"
#include "settings/settings.h"
#include "storage/digest.h"
#include "storage/storage.h"
#include "support/etcd_cluster.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::cli {
namespace {

using test::CannedReply;
using test::FakeHttpServer;
using test::WriteFile;

// `from` with every "$S", "$D", "$T" and "$L" replaced by the paths of the settings file, the
// subscriptions, the templates and the log file.
struct FilePaths {
  // The paths depend on the test's temporary folder, so an expected text can name them only
  // through placeholders.
  std::string settings, subscriptions, templates, log;

  // Goes through `from` once and does not look again at what it put in, so a '$' inside a path
  // does no harm. A '$' at the end or before another letter is copied as it stands: "$S PORT"
  // becomes the settings path and " PORT", while "$E" stays "$E".
  std::string Expand(std::string_view from) const {
    std::string out;
    for (size_t i = 0; i < from.size(); ++i) {
      if (from[i] == '$' && i + 1 < from.size()) {
        const char c = from[i + 1];
        const std::string* path = c == 'S' ? &settings : c == 'D' ? &subscriptions : c == 'T' ? &templates
                                                       : c == 'L' ? &log : nullptr;
        if (path != nullptr) {
          out += *path;
          // Steps onto the placeholder's letter, and the loop's own step then goes past it;
          // otherwise the letter would be copied after the path.
          ++i;
          continue;
        }
      }
      out += from[i];
    }
    return out;
  }
};

// The top-level keys of a good settings file; "$B" stands for the fake services' base URL.
constexpr std::string_view kGoodTop = R"(PORT = 8080
ALERT_API_KEY = "alert-key"
ALERT_API_BASE_URL = "$B"
TURBOSMS_API_BASE_URL = "$B"
SMSCLUB_API_BASE_URL = "$B"
MINIMUM_PROVIDER_BALANCE = 100
NOTIFICATION_METHODS = ["email", "push"]
PUSH_NOTIFICATION_CHANNEL = "ops"
SMTP_HOST = "localhost"
SMTP_PORT = 2525
SMTP_USERNAME = "kelvaro@localhost"
SMTP_PASSWORD = "smtp-password"
SMTP_RECEIVERS = ["operator@localhost"]
HEALTH_CHECK_URL = "$B/health"
HEALTH_CHECK_DURATION_SECONDS = 30
SENTRY_DSN = "https://public@errors.example/7"
)";

// Has to stand last in the file: in TOML a key written after a [[SMS_PROVIDER]] header belongs to
// that provider. The tests therefore put extra top-level keys between kGoodTop and this text.
constexpr std::string_view kGoodProviders = R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "KELVARO"
SMS_API_KEY = "turbo-key"

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "KELVARO"
SMS_API_KEY = "club-key"
)";

// Kyiv oblast with one district, and Lviv oblast.
constexpr std::string_view kGoodSubscriptions =
    R"([{"region":{"regionId":"9","regionName":"Київська область","regionType":"State","regionChildIds":[)"
    R"({"regionId":"101","regionName":"Бучанський район","regionType":"District","regionChildIds":[]}]},)"
    R"("phones":["0501234567","380671234567"],"alarm_sms":{"Name":"a","Title":"T","Message":"Тривога"},)"
    R"("clear_sms":{"Name":"c","Title":"T","Message":"Відбій"}},)"
    R"({"region":{"regionId":"12","regionName":"Львівська область","regionType":"State","regionChildIds":[]},)"
    R"("phones":["0671234567"],"alarm_sms":{"Name":"a","Title":"T","Message":"Тривога"},)"
    R"("clear_sms":{"Name":"c","Title":"T","Message":"Відбій"}}])";

constexpr std::string_view kGoodTemplates = R"([{"Name":"alarm","Title":"KELVARO","Message":"Тривога"}])";

// One subscription as storage.data holds it.
std::string subscription(std::string_view id, std::string_view name, std::string_view children,
                         std::string_view phones, std::string_view alarm = "A", std::string_view clear = "C") {
  // `children` and `phones` go in as raw JSON, so a caller passes "[]", "null" or a list. The
  // names and texts are put between quotes without escaping and must not hold a quote or a
  // backslash.
  return R"({"region":{"regionId":")" + std::string(id) + R"(","regionName":")" + std::string(name) +
         R"(","regionType":"State","regionChildIds":)" + std::string(children) + R"(},"phones":)" +
         std::string(phones) + R"(,"alarm_sms":{"Name":"a","Title":"T","Message":")" + std::string(alarm) +
         R"("},"clear_sms":{"Name":"c","Title":"T","Message":")" + std::string(clear) + R"("}})";
}

// Replaces the first match only. A `from` that is not found fails the test, because the settings
// would stay good and the case would no longer test its damage. EXPECT is used since ASSERT cannot
// stand in a function that returns a value.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// GoogleTest makes a new fixture for each test, so what one test breaks does not reach the next. A
// test changes the files, the replies of fake_, smtpReply_ or reader_ first and then calls Output.
class CheckTest : public ::testing::Test {
 protected:
  CheckTest() {
    std::filesystem::create_directories(folder_);
    WriteSettings(std::string(kGoodTop) + std::string(kGoodProviders));
    WriteFile(folder_ / "storage.data", kGoodSubscriptions);
    WriteFile(folder_ / "templates.conf", kGoodTemplates);
    // The two gateway balances, 500.5 and 250.00, are above the MINIMUM_PROVIDER_BALANCE of 100 in
    // kGoodTop, so an online run has nothing to report.
    fake_.Reply("GET", "/api/v3/alerts/status", test::StatusReply(5));
    fake_.Reply("GET", "/user/balance.json",
                {200, R"({"response_code":0,"response_status":"OK","response_result":{"balance":500.5}})"});
    fake_.Reply("GET", "/sms/balance", {200, R"({"success_request":{"info":{"money":"250.00","currency":"UAH"}}})"});
    fake_.Reply("GET", "/health", {200, "ok", "text/plain"});
  }

  // Writes settings.toml readable by its owner only, "$B" replaced by the fakes' base URL.
  void WriteSettings(std::string text) {
    // Starts again from the beginning after each replacement, which comes to an end only because
    // the base URL holds no "$B" itself.
    for (size_t at = text.find("$B"); at != std::string::npos; at = text.find("$B")) {
      text.replace(at, 2, fake_.BaseUrl());
    }
    // The mode is set after the write because a settings file that everyone can read gives a
    // warning, which would turn up in every expected output.
    WriteFile(folder_ / "settings.toml", text);
    ::chmod((folder_ / "settings.toml").c_str(), 0600);
  }

  Result<void> Run(CheckReach reach, const restapi::RestClient* rest = nullptr) {
    // A null `rest` means the fixture's client; a test passes its own to get another time limit.
    // The login callback contacts nobody: it notes host, port and user, and returns smtpReply_.
    const CheckDeps deps{folder_, logFile_, console_, rest ? *rest : rest_, [this](const settings::Settings& s) {
                           smtpLogins_.push_back(s.SmtpHost() + ":" + std::to_string(s.SmtpPort()) + " as " +
                                                 s.SmtpUserName());
                           return smtpReply_;
                         },
                         reader_};
    return Check(deps, reach);
  }

  // Runs the check and returns the console text, with the counts line that the entry point writes
  // for a failure appended, so that every run reads as the user sees it.
  std::string Output(CheckReach reach = CheckReach::kOffline, const restapi::RestClient* rest = nullptr) {
    // Cleared so that a test can run the check many times and compare each run by itself.
    err_.str("");
    const auto result = Run(reach, rest);
    // Kept apart from the text so that a test can also see whether Check returned an error, which
    // the counts line alone does not prove.
    failed_ = !result;
    return err_.str() + (result ? "" : result.error().Message() + "\n");
  }

  std::string Expand(std::string_view text) const { return paths_.Expand(text); }

  // Requests that the fakes got other than the four reads of --online.
  std::vector<std::string> OtherRequests() const {
    // Method and path must both match one of the reads, so a POST to /sms/balance would be listed
    // as well.
    std::vector<std::string> other;
    for (const auto& r : fake_.Requests()) {
      const bool read = r.method == "GET" && (r.path == "/api/v3/alerts/status" || r.path == "/user/balance.json" ||
                                              r.path == "/sms/balance" || r.path == "/health");
      if (!read) other.push_back(r.method + " " + r.path);
    }
    return other;
  }

  // Members are built in this order, and it matters: folder_ and logFile_ need dir_, paths_ needs
  // both, and the sinks, the log, the console and the client are each built from members above
  // them. The constructor's body runs after all of them.
  test::TempDir dir_;
  const std::filesystem::path folder_ = dir_ / "etc";
  const std::filesystem::path logFile_ = dir_ / "kelvaro.log";
  const FilePaths paths_{(folder_ / "settings.toml").string(), (folder_ / "storage.data").string(),
                     (folder_ / "templates.conf").string(), logFile_.string()};
  FakeHttpServer fake_;
  std::ostringstream err_, log_;
  std::istringstream in_;
  StreamSink errSink_{err_}, logSink_{log_};
  ProcessLog processLog_{logSink_};
  cli_utils::Console console_{errSink_, processLog_, in_};
  restapi::RestClient rest_{processLog_};
  std::vector<std::string> smtpLogins_;
  // Holds a success until a test sets a failure.
  Result<void> smtpReply_;
  // Whom the service reads the subscriptions as; by default nobody is checked for.
  DataReaderLookup reader_;
  bool failed_ = false;
};

// The offline run comes first because it has to leave the fake server without a single request;
// after the online run the server has one for each address.
TEST_F(CheckTest, GoodConfigurationHasNoFindingOfflineNorOnline) {
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output(CheckReach::kOffline));
  EXPECT_FALSE(failed_);
  EXPECT_TRUE(fake_.Requests().empty()) << "offline reaches nobody";
  EXPECT_TRUE(smtpLogins_.empty());

  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output(CheckReach::kOnline));
  EXPECT_FALSE(failed_);
  for (const char* path : {"/api/v3/alerts/status", "/user/balance.json", "/sms/balance", "/health"}) {
    EXPECT_EQ(1u, fake_.Count("GET", path)) << path;
  }
  EXPECT_EQ(std::vector<std::string>{}, OtherRequests());
  EXPECT_EQ(std::vector<std::string>{"localhost:2525 as kelvaro@localhost"}, smtpLogins_);
  // The log file does not exist during either run, and that is no finding as long as it could be
  // created. LogFileInAMissingFolderIsAFailure has the other case.
  EXPECT_FALSE(std::filesystem::exists(logFile_)) << "the log file is not created";
  EXPECT_EQ("", log_.str());
}

TEST_F(CheckTest, EveryProblemOfTheSettingsIsNamedWithItsKey) {
  struct Case {
    std::string name;
    // The whole file, with "$B" still in it for WriteSettings to fill in.
    std::string settings;
    std::string output;  // the finding lines and the counts
  };
  // Kept apart from the providers so that a case can add top-level keys between the two or leave
  // the providers out.
  const std::string top(kGoodTop);
  const std::string providers(kGoodProviders);
  // The order of the lines is compared too, and it is not the order in the file. In the case of
  // the unknown keys SMTP_HOTS is written before FOO, yet FOO is expected first, and the
  // provider's key before both although it stands last. One mistake can also give two lines, as
  // SMTP_RECEIVERS does when its value has the wrong type.
  const Case cases[] = {
      {"not TOML", "PORT = \n" + top, "failure: $S: toml: line 1, column 8: Error while parsing key-value pair: expected value, saw '\\n'\n"
       "check: 1 failure, 0 warnings\n"},
      {"every value of the wrong type",
       replaced(replaced(replaced(top, "PORT = 8080", "PORT = \"8080\""), "SMTP_RECEIVERS = [\"operator@localhost\"]",
                         "SMTP_RECEIVERS = \"operator@localhost\""),
                "MINIMUM_PROVIDER_BALANCE = 100", "MINIMUM_PROVIDER_BALANCE = \"100\"") +
           replaced(providers, "SMS_PROVIDER_PRIORITY = 2", "SMS_PROVIDER_PRIORITY = 2.5"),
       "failure: $S PORT: expected an integer, found string\n"
       "failure: $S MINIMUM_PROVIDER_BALANCE: expected a float, found string\n"
       "failure: $S SMTP_RECEIVERS: expected an array of strings, found string\n"
       "failure: $S SMS_PROVIDER 2 (smsclub) SMS_PROVIDER_PRIORITY: expected an integer, found floating-point\n"
       // With the value left out SMTP_RECEIVERS is empty, which is checked as well.
       "failure: $S SMTP_RECEIVERS: is empty, but e-mail notifications are on\n"
       "check: 5 failures, 0 warnings\n"},
      {"unknown keys are warnings, with the nearest known key",
       top + "SMTP_HOTS = \"mail\"\nFOO = 1\nsmtp_port = 25\n" +
           replaced(providers, "SMS_API_KEY = \"club-key\"", "SMS_API_KEY = \"club-key\"\nSMS_API_KY = \"x\""),
       "warning: $S SMS_PROVIDER 2 (smsclub) SMS_API_KY: unknown key, ignored; did you mean SMS_API_KEY?\n"
       "warning: $S FOO: unknown key, ignored\n"
       "warning: $S SMTP_HOTS: unknown key, ignored; did you mean SMTP_HOST?\n"
       "warning: $S smtp_port: ignored: SMTP_PORT is given more than once (letter case aside)\n"
       "check: 0 failures, 4 warnings\n"},
      {"providers: unknown name, empty key and originator, equal priorities",
       top + R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbo"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "KELVARO"
SMS_API_KEY = "k"

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = ""

[[SMS_PROVIDER]]
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "X"
SMS_API_KEY = "k"
)",
       "failure: $S SMS_PROVIDER 1 (turbo): SMS_PROVIDER_NAME \"turbo\" is no known gateway (turbosms or smsclub): "
       "every send through it fails\n"
       "failure: $S SMS_PROVIDER 2 (smsclub): SMS_API_KEY is empty\n"
       "failure: $S SMS_PROVIDER 2 (smsclub): SMS_ORIGINATOR is empty\n"
       "failure: $S SMS_PROVIDER 3: SMS_PROVIDER_NAME is empty (turbosms or smsclub)\n"
       "warning: $S SMS_PROVIDER 1 (turbo): has the same SMS_PROVIDER_PRIORITY 1 as SMS_PROVIDER 2 (smsclub) and "
       "SMS_PROVIDER 3: which of them is used first is not defined\n"
       "check: 4 failures, 1 warning\n"},
      {"equal priorities alone are a warning",
       top + replaced(providers, "SMS_PROVIDER_PRIORITY = 2", "SMS_PROVIDER_PRIORITY = 1"),
       "warning: $S SMS_PROVIDER 1 (turbosms): has the same SMS_PROVIDER_PRIORITY 1 as SMS_PROVIDER 2 (smsclub): "
       "which of them is used first is not defined\n"
       "check: 0 failures, 1 warning\n"},
      {"no provider, no alert key", replaced(top, "ALERT_API_KEY = \"alert-key\"", "ALERT_API_KEY = \"\""),
       "failure: $S ALERT_API_KEY: is empty: the alert service refuses every request\n"
       "failure: $S SMS_PROVIDER: no provider is configured: no SMS can be sent\n"
       "check: 2 failures, 0 warnings\n"},
      {"notification methods that are unknown or lack their settings",
       replaced(replaced(top, R"(NOTIFICATION_METHODS = ["email", "push"])", R"(NOTIFICATION_METHODS = ["Email", "push"])"),
                R"(PUSH_NOTIFICATION_CHANNEL = "ops")", "") +
           providers,
       "failure: $S NOTIFICATION_METHODS: unknown method \"Email\" (email or push, in small letters): it is ignored\n"
       "failure: $S PUSH_NOTIFICATION_CHANNEL: is empty, but push notifications are on\n"
       "check: 2 failures, 0 warnings\n"},
      {"e-mail, the default method, without its settings",
       replaced(replaced(replaced(replaced(top, R"(NOTIFICATION_METHODS = ["email", "push"])", ""),
                                  R"(SMTP_HOST = "localhost")", ""),
                         "SMTP_PORT = 2525", "SMTP_PORT = 70000"),
                R"(SMTP_RECEIVERS = ["operator@localhost"])", "SMTP_RECEIVERS = []") +
           providers,
       "failure: $S SMTP_HOST: is empty, but e-mail notifications are on\n"
       "failure: $S SMTP_PORT: is 70000, not a port (1 to 65535), but e-mail notifications are on\n"
       "failure: $S SMTP_RECEIVERS: is empty, but e-mail notifications are on\n"
       "check: 3 failures, 0 warnings\n"},
      {"base URLs, DSN and health URL that do not parse",
       replaced(replaced(replaced(replaced(top, "ALERT_API_BASE_URL = \"$B\"", "ALERT_API_BASE_URL = \"not a url\""),
                                  "SMSCLUB_API_BASE_URL = \"$B\"", "SMSCLUB_API_BASE_URL = \"ftp://club.example\""),
                         "SENTRY_DSN = \"https://public@errors.example/7\"", "SENTRY_DSN = \"https://errors.example/7\""),
                "HEALTH_CHECK_URL = \"$B/health\"", "HEALTH_CHECK_URL = \"health\"") +
           providers,
       "failure: $S ALERT_API_BASE_URL: parse \"not a url\": Bad scheme\n"
       "failure: $S SMSCLUB_API_BASE_URL: \"ftp://club.example\" is not an http or https URL\n"
       "failure: $S SENTRY_DSN: invalid error-tracking DSN: missing public key\n"
       "failure: $S HEALTH_CHECK_URL: parse \"health\": Bad scheme: the health check never calls it\n"
       "check: 4 failures, 0 warnings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    EXPECT_EQ(Expand(c.output), Output());
    // The check returns an error exactly when it counts at least one failure; a run with warnings
    // alone is a success.
    EXPECT_EQ(!c.output.contains("check: 0 failures"), failed_);
  }
}

TEST_F(CheckTest, EveryProblemOfTheDataFilesIsNamedWithItsRecord) {
  struct Case {
    std::string name;
    std::string subscriptions;  // "<none>": no file
    std::string templates;
    std::string output;
  };
  const std::string good(kGoodTemplates);
  // Region 9 holds 101, which holds 102. This tree is why a later subscription for 101 is reported
  // as covered by the first one, two levels being needed to show that the child 102 adds no line
  // of its own.
  const std::string kyiv = subscription("9", "Київська область",
                                        R"([{"regionId":"101","regionName":"Бучанський район","regionType":"District",)"
                                        R"("regionChildIds":[{"regionId":"102","regionName":"Буча","regionChildIds":[]}]}])",
                                        R"(["0501234567"])");
  // A missing file and an empty list give the same finding, and so do phones that are null and
  // phones that are an empty list. Of the numbers, "0501234567" passes here and "380671234567" in
  // kGoodSubscriptions, but the same form with a leading '+' does not. A region is compared by its
  // id: the fourth subscription of the coverage case has a child that the second lacks, and is
  // still reported for region 12.
  const Case cases[] = {
      {"no subscriptions file", "<none>", good, "failure: $D: 0 items in storage.data\ncheck: 1 failure, 0 warnings\n"},
      {"no subscription in it", "[]", good, "failure: $D: 0 items in storage.data\ncheck: 1 failure, 0 warnings\n"},
      {"not JSON", "[{\"region\":", good,
       "failure: $D: [json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal\n"
       "check: 1 failure, 0 warnings\n"},
      {"phones and texts",
       "[" + subscription("25", "м. Київ", "[]", R"(["0501234567", "12345", "0501234567abc", "+380501234567"])") +
           "," + subscription("12", "Львівська область", "[]", "null", "", "") + "," +
           subscription("14", "Одеська область", "[]", "[]", "A", "") + "]",
       good,
       "failure: $D subscription 1 (м. Київ): invalid phone number \"12345\"\n"
       "failure: $D subscription 1 (м. Київ): invalid phone number \"0501234567abc\"\n"
       "failure: $D subscription 1 (м. Київ): invalid phone number \"+380501234567\"\n"
       "failure: $D subscription 2 (Львівська область): has no phone number\n"
       "failure: $D subscription 2 (Львівська область): the alarm text is empty\n"
       "failure: $D subscription 2 (Львівська область): the clear text is empty\n"
       "failure: $D subscription 3 (Одеська область): has no phone number\n"
       "failure: $D subscription 3 (Одеська область): the clear text is empty\n"
       "check: 8 failures, 0 warnings\n"},
      {"a region already covered by an earlier subscription is a warning",
       "[" + kyiv + "," + subscription("12", "Львівська область", "[]", R"(["0671234567"])") + "," +
           subscription("101", "Бучанський район", R"([{"regionId":"102","regionName":"Буча","regionChildIds":[]}])",
                        R"(["0671234567"])") +
           "," +
           subscription("12", "Львівська область", R"([{"regionId":"111","regionName":"Львівський район"}])",
                        R"(["0671234567"])") +
           "]",
       good,
       "warning: $D subscription 3 (Бучанський район): region Бучанський район (101) is already covered by "
       "subscription 1 (Київська область): the service texts only that one for it\n"
       "warning: $D subscription 4 (Львівська область): region Львівська область (12) is already covered by "
       "subscription 2 (Львівська область): the service texts only that one for it\n"
       "check: 0 failures, 2 warnings\n"},
      {"texts by alert type: a type the service does not use, and one without a template",
       "[" + replaced(subscription("25", "м. Київ", "[]", R"(["0501234567"])"), R"(}})",
                      R"(},"alarm_sms_by_type":{"CHEMICAL":{"Name":"c","Message":"Хімічна загроза"},)"
                      R"("DRONES":{"Message":"Дрони"}},"clear_sms_by_type":{"AIR":null}})") +
           "]",
       good,
       "warning: $D subscription 1 (м. Київ): the alarm text for alert type \"DRONES\" is never sent: the alert "
       "service uses no such type (AIR, ARTILLERY, URBAN_FIGHTS, CHEMICAL, NUCLEAR)\n"
       "warning: $D subscription 1 (м. Київ): the clear text for alert type AIR has no template: it is never sent\n"
       "check: 0 failures, 2 warnings\n"},
      {"no templates file", std::string(kGoodSubscriptions), "<none>",
       "failure: $T: sms templates not found\ncheck: 1 failure, 0 warnings\n"},
      {"no template in it", std::string(kGoodSubscriptions), "[]",
       "failure: $T: sms templates storage is empty\ncheck: 1 failure, 0 warnings\n"},
      {"templates of the wrong shape", std::string(kGoodSubscriptions), R"([{"Name":1}])",
       "failure: $T: json: cannot unmarshal number into field \"Name\" of type string\n"
       "check: 1 failure, 0 warnings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ / "storage.data");
    std::filesystem::remove(folder_ / "templates.conf");
    if (c.subscriptions != "<none>") WriteFile(folder_ / "storage.data", c.subscriptions);
    if (c.templates != "<none>") WriteFile(folder_ / "templates.conf", c.templates);
    EXPECT_EQ(Expand(c.output), Output());
    EXPECT_EQ(!c.output.contains("check: 0 failures"), failed_);
  }
}

// Whatever stands where a file should be, check reads at most a bounded amount and names it.
TEST_F(CheckTest, NeverStopsAtAFileThatIsNoFileOrTooLargeOrJunk) {
  struct Case {
    std::string name;
    std::string file;  // in the configuration folder, or "log" for the log file
    // A plain function pointer, so the lambdas below may not capture anything. They return a
    // reason as text because ASSERT cannot be used in a function with a result.
    std::string (*make)(const std::filesystem::path& path);  // returns "" or a reason to fail the test
    std::string output;
  };
  // The good file has to go first, since a folder cannot be made where a file stands. For the log
  // file, which does not exist, the removal does nothing.
  const auto folder = [](const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    return std::string();
  };
  // Lengthens the existing file without writing data, so where the file system keeps sparse files
  // the 104857600 bytes take hardly any disk space.
  const auto sparse100MB = [](const std::filesystem::path& path) {
    return ::truncate(path.c_str(), 100 * 1024 * 1024) == 0 ? std::string() : std::string("truncate failed");
  };
  // A plain open of a pipe for reading waits for a writer, and here none comes: a check that did
  // not look at the kind of file first would hang.
  const auto pipe = [](const std::filesystem::path& path) {
    std::filesystem::remove(path);
    return ::mkfifo(path.c_str(), 0600) == 0 ? std::string() : std::string("mkfifo failed");
  };
  // The bytes are the same on every run. The first is 13, a carriage return, and the second (7919
  // + 13) % 256 = 252, which is not valid in UTF-8; they are the "<U+000D>?" that the templates
  // case expects.
  const auto junk = [](const std::filesystem::path& path) {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) % 256));
    WriteFile(path, bytes);
    return std::string();
  };
  // Well-formed region trees nested 100 000 deep: decoding would recurse as deep and overflow the stack.
  const auto deep = [](const std::filesystem::path& path) {
    // Each of the 100 000 rounds opens an array and an object, and the second loop closes them
    // again. The JSON is thus well formed, and what is wrong is its depth of over 200 000 levels
    // against the limit of 64.
    std::string text = R"([{"region":{"regionId":"1","regionChildIds":)";
    for (int i = 0; i < 100000; ++i) text += R"([{"regionId":"1","regionChildIds":)";
    text += "[]";
    for (int i = 0; i < 100000; ++i) text += "}]";
    WriteFile(path, text + "}}]");
    return std::string();
  };
  const auto missing = [](const std::filesystem::path& path) {
    std::filesystem::remove(path);
    return std::string();
  };
  // Changes the mode and leaves the content good, so that the warning stands alone.
  const auto readableByAll = [](const std::filesystem::path& path) {
    return ::chmod(path.c_str(), 0644) == 0 ? std::string() : std::string("chmod failed");
  };
  // The 100 MB are over both limits, 1048576 bytes for the settings and 33554432 for the
  // subscriptions. "No such device or address" is what the system answers when a pipe without a
  // reader is opened for writing without waiting, so that case also shows that the check does not
  // wait there.
  const Case cases[] = {
      {"settings file missing", "settings.toml", missing,
       "failure: $S: cannot be read: No such file or directory\ncheck: 1 failure, 0 warnings\n"},
      {"a folder for the settings file", "settings.toml", folder,
       "failure: $S: is a folder, not a file\ncheck: 1 failure, 0 warnings\n"},
      {"a settings file of 100 MB", "settings.toml", sparse100MB,
       "failure: $S: is 104857600 bytes, over the limit of 1048576 bytes; not read\n"
       "check: 1 failure, 0 warnings\n"},
      {"a pipe for the settings file", "settings.toml", pipe,
       "failure: $S: is not a regular file\ncheck: 1 failure, 0 warnings\n"},
      {"binary junk for the settings file", "settings.toml", junk,
       "failure: $S: toml: line 1, column 1: Encountered invalid utf-8 sequence\ncheck: 1 failure, 0 warnings\n"},
      {"a settings file that every user can read", "settings.toml", readableByAll,
       "warning: $S: every user of the machine can read it, and it holds keys and passwords (chmod o-r)\n"
       "check: 0 failures, 1 warning\n"},
      {"a folder for the subscriptions", "storage.data", folder,
       "failure: $D: is a folder, not a file\ncheck: 1 failure, 0 warnings\n"},
      {"a pipe for the subscriptions", "storage.data", pipe,
       "failure: $D: is not a regular file\ncheck: 1 failure, 0 warnings\n"},
      {"subscriptions of 100 MB", "storage.data", sparse100MB,
       "failure: $D: is 104857600 bytes, over the limit of 33554432 bytes; not read\n"
       "check: 1 failure, 0 warnings\n"},
      {"subscriptions nested 100 000 deep", "storage.data", deep,
       "failure: $D: nests arrays and objects more than 64 deep; not read\ncheck: 1 failure, 0 warnings\n"},
      {"binary junk for the templates", "templates.conf", junk,
       // The decoder quotes what it read: bytes that are not UTF-8 are shown as "?".
       "failure: $T: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: '<U+000D>?'\n"
       "check: 1 failure, 0 warnings\n"},
      {"a folder for the log file", "log", folder, "failure: $L: is a folder, not a file\ncheck: 1 failure, 0 warnings\n"},
      {"a pipe for the log file, read by nobody", "log", pipe,
       "failure: $L: cannot be opened for appending: No such device or address\ncheck: 1 failure, 0 warnings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = c.file == "log" ? logFile_ : folder_ / c.file;
    // The good content has to be read before the maker destroys it. There is nothing to save for
    // the log file, which does not exist yet.
    const std::string saved = c.file == "log" ? "" : test::ReadFile(path);
    ASSERT_EQ("", c.make(path));
    EXPECT_EQ(Expand(c.output), Output());
    EXPECT_TRUE(failed_ == !c.output.contains("check: 0 failures"));
    // Back to the good file for the next case.
    std::filesystem::remove_all(path);
    // For the log file the removal is the whole repair. The others are written again, and their
    // mode is set because a settings file readable by all would add a warning to the next case.
    if (c.file != "log") {
      WriteFile(path, saved);
      ::chmod(path.c_str(), 0600);
    }
  }
}

TEST_F(CheckTest, ASubscriptionsFileTheServiceCannotReadIsAFailure) {
  // The service reads as a user of its own that is in the group of the tests' files.
  reader_ = [](const std::filesystem::path&) {
    // The user id is not meant to be the owner's, and the group is that of the test process. The
    // group's bits of a file and its folder therefore decide what this reader may do.
    return std::optional<DataReader>(DataReader{"user svc", 4242, {::getegid()}});
  };
  const std::string file = (folder_ / "storage.data").string();
  const std::string unreadable = "failure: " + file + ": the service's user svc cannot read it (mode ";
  const std::string consequence =
      "): the service cannot start observing, and a running one keeps its old subscriptions\n";
  struct Case {
    mode_t fileMode, folderMode;
    // How the finding line starts and ends (the owner's and group's names between differ by
    // machine); both empty: no finding.
    std::string starts, ends;
  };
  // With 0640 in a folder of 0750 the group may read the file and enter the folder, so there is no
  // finding. 0600 takes the group's read bit away. 0604 gives it to the others, which does not
  // help a member of the group. In the last case the file would do, but 0700 lets no member of the
  // group into the folder.
  const std::vector<Case> cases = {
      {0644, 0755, "", ""},
      {0640, 0750, "", ""},
      // What a command run as root under umask 077 made of a new file.
      {0600, 0750, unreadable + "0600, ", consequence},
      {0604, 0750, unreadable + "0604, ", consequence},  // the group's bits count for a member, not the others'
      {0640, 0700, "failure: " + file + ": the service's user svc cannot enter the folder " + folder_.string(),
       ", so it cannot read the file\n"},
  };
  for (const Case& c : cases) {
    // The trace prints the modes in decimal: 0640 and 0750 appear as "416 488".
    SCOPED_TRACE(std::to_string(c.fileMode) + " " + std::to_string(c.folderMode));
    ASSERT_EQ(0, ::chmod((folder_ / "storage.data").c_str(), c.fileMode));
    ASSERT_EQ(0, ::chmod(folder_.c_str(), c.folderMode));
    const std::string out = Output();
    if (c.starts.empty()) {
      EXPECT_EQ("check: 0 failures, 0 warnings\n", out);
    } else {
      EXPECT_TRUE(out.starts_with(c.starts)) << out;
      EXPECT_TRUE(out.ends_with(c.ends + "check: 1 failure, 0 warnings\n")) << out;
      // The start and the end leave the middle unchecked, so the number of lines makes sure that
      // there is one finding and the counts line, with nothing between.
      EXPECT_EQ(2u, test::CountOf(out, "\n")) << out;
    }
  }
  // The templates are the commands' alone: the service never reads them.
  ASSERT_EQ(0, ::chmod(folder_.c_str(), 0755));
  // The subscriptions are made readable again, so that a finding could only be about
  // templates.conf, which the group cannot read at 0600.
  ASSERT_EQ(0, ::chmod((folder_ / "storage.data").c_str(), 0644));
  ASSERT_EQ(0, ::chmod((folder_ / "templates.conf").c_str(), 0600));
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output());
}

TEST_F(CheckTest, TheStateFilesFolderMustTakeTheServicesWritesAndABadFileIsAWarning) {
  // The folder "state" does not exist yet; the steps below turn it from missing into a plain file
  // and then into a real folder.
  const std::filesystem::path state = dir_ / "state" / "state.json";
  WriteSettings(std::string(kGoodTop) + "STATE_FILE = \"" + state.string() + "\"\n" + std::string(kGoodProviders));
  const std::string consequence =
      ": the service cannot keep its memory of alerts, so a restart may repeat alarms or miss clears\n";
  EXPECT_EQ("failure: " + state.string() + ": its folder " + state.parent_path().string() +
                " cannot be used: No such file or directory" + consequence + "check: 1 failure, 0 warnings\n",
            Output());
  // Puts a plain file where the folder should be. It has to be removed again before the folder can
  // be made.
  WriteFile(state.parent_path(), "");
  EXPECT_EQ("failure: " + state.string() + ": " + state.parent_path().string() + " is not a folder" + consequence +
                "check: 1 failure, 0 warnings\n",
            Output());
  std::filesystem::remove(state.parent_path());
  std::filesystem::create_directory(state.parent_path());
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output()) << "no file yet: a first start";

  // The service writes as a user of its own in the folder's group.
  reader_ = [](const std::filesystem::path&) {
    return std::optional<DataReader>(DataReader{"user svc", 4242, {::getegid()}});
  };
  // To create a file in a folder the group needs both the write and the search bit. 0750 lacks the
  // first and 0760 the second, so both fail, and 0770 passes.
  for (const mode_t mode : {0750, 0760}) {
    ASSERT_EQ(0, ::chmod(state.parent_path().c_str(), mode));
    EXPECT_EQ("failure: " + state.string() + ": the service's user svc cannot write in its folder " +
                  state.parent_path().string() + consequence + "check: 1 failure, 0 warnings\n",
              Output())
        << mode;
  }
  ASSERT_EQ(0, ::chmod(state.parent_path().c_str(), 0770));
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output());

  WriteFile(state, R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31"]})");
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output());
  // The same document cut off before its closing "]}".
  WriteFile(state, R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31")");
  const std::string out = Output();
  // The path is expected twice: once as the subject of the finding and once at the start of the
  // message about the file's content.
  EXPECT_TRUE(out.starts_with("warning: " + state.string() + ": " + state.string() + ": not JSON: ")) << out;
  EXPECT_TRUE(out.ends_with(": the service starts without its memory of alerts and replaces the file\n"
                            "check: 0 failures, 1 warning\n"))
      << out;
  // A damaged state file is only a warning, because the service still starts and replaces it.
  EXPECT_FALSE(failed_);
}

TEST(ServiceDataReader, IsTheFolderGroupWhenThereIsNoServiceUser) {
  // The fallback to the folder's group can be seen only on a machine without this user, so the
  // test is skipped elsewhere.
  if (::getpwnam("kelvaro") != nullptr) GTEST_SKIP() << "this machine has the service's user";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder another group";
  test::TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0750));
  EXPECT_FALSE(ServiceDataReader(dir.Path())) << "root's group: the service runs as root";
  // The owner stays root and only the group changes, so the reader found next can come from
  // nothing else.
  ASSERT_EQ(0, ::chown(dir.Path().c_str(), 0, 4343));
  const auto reader = ServiceDataReader(dir.Path());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->name.starts_with("group ")) << reader->name;
  // Without a user id only the group's rights can be judged, and the name says "group" so that a
  // finding does not speak of a user.
  EXPECT_FALSE(reader->uid);
  EXPECT_EQ(std::vector<gid_t>{4343}, reader->groups);
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0700));
  EXPECT_FALSE(ServiceDataReader(dir.Path())) << "a group that may not enter is not meant to read";
}

TEST_F(CheckTest, LogFileInAMissingFolderIsAFailure) {
  // Run always passes logFile_, so Check is called directly here. The counts line is then not in
  // err_ but in the returned error, and the two are compared apart.
  const CheckDeps deps{folder_, dir_ / "no-such-folder" / "kelvaro.log", console_, rest_,
                       [](const settings::Settings&) -> Result<void> { return {}; }};
  const auto result = Check(deps, CheckReach::kOffline);
  EXPECT_EQ("failure: " + (dir_ / "no-such-folder" / "kelvaro.log").string() + ": is missing and cannot be created: " +
                (dir_ / "no-such-folder").string() + ": No such file or directory\n",
            err_.str());
  ASSERT_FALSE(result);
  EXPECT_EQ("check: 1 failure, 0 warnings", result.error().Message());
}

TEST_F(CheckTest, OnlineRefusalsAndLowBalancesAreFailuresAndNothingIsSent) {
  // Each of the five services fails in its own way: a refused key, a good reply with a balance of
  // 12.5 where 100 is the least, a refused gateway, an error status and a refused login. One
  // failure must not keep the later services from being asked.
  fake_.Reply("GET", "/api/v3/alerts/status", {401, R"({"message":"Invalid API key"})"});
  fake_.Reply("GET", "/user/balance.json",
              {200, R"({"response_code":0,"response_status":"OK","response_result":{"balance":12.5}})"});
  fake_.Reply("GET", "/sms/balance", {401, R"({"error":"Unauthorized"})"});
  // The line break in this body is expected as a space, since a finding takes one line.
  fake_.Reply("GET", "/health", {503, "down\nfor maintenance", "text/plain"});
  smtpReply_ = Fail("535 5.7.8 Authentication credentials invalid");

  EXPECT_EQ(Expand("failure: alert service: the status request failed: {\"message\":\"Invalid API key\"}\n"
                   "failure: SMS_PROVIDER 1 (turbosms): the balance 12.5 is below MINIMUM_PROVIDER_BALANCE 100\n"
                   "failure: SMS_PROVIDER 2 (smsclub): the balance request failed: {\"error\":\"Unauthorized\"}\n"
                   "failure: SMTP server localhost:2525: the login failed: 535 5.7.8 Authentication credentials invalid\n"
                   "failure: HEALTH_CHECK_URL: the request failed: down for maintenance\n"
                   "check: 5 failures, 0 warnings\n"),
            Output(CheckReach::kOnline));
  EXPECT_TRUE(failed_);
  // The keys went to the services that they belong to.
  for (const auto& [path, key] : {std::pair{"/api/v3/alerts/status", "alert-key"},
                                  std::pair{"/user/balance.json", "Bearer turbo-key"},
                                  std::pair{"/sms/balance", "Bearer club-key"}}) {
    // Kept in a local variable because `it` points into it.
    const auto requests = fake_.Requests();
    const auto it = std::ranges::find_if(requests, [&](const auto& r) { return r.path == path; });
    ASSERT_NE(requests.end(), it) << path;
    // The alert service gets its key bare, and the gateways get theirs after the word "Bearer".
    EXPECT_EQ(std::vector<std::string>{key}, it->HeaderValues("Authorization")) << path;
  }
  EXPECT_EQ(std::vector<std::string>{}, OtherRequests()) << "no SMS, push or other request";
  // One login although it was refused: the check does not try again.
  EXPECT_EQ(1u, smtpLogins_.size());
}

TEST_F(CheckTest, OnlineSkipsWhatTheSettingsCannotReachAndSaysSoWhenThereAreNoSettings) {
  // An unknown gateway, an empty key and a base URL that does not parse: found offline, not called.
  WriteSettings(replaced(std::string(kGoodTop), "TURBOSMS_API_BASE_URL = \"$B\"", "TURBOSMS_API_BASE_URL = \"x\"") +
                R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "K"
SMS_API_KEY = "k"

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "K"
SMS_API_KEY = ""

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "other"
SMS_PROVIDER_PRIORITY = 3
SMS_ORIGINATOR = "K"
SMS_API_KEY = "k"
)");
  // The first provider has no line of its own, since its entry is good and the fault lies in the
  // base URL that it uses.
  EXPECT_EQ(Expand("failure: $S SMS_PROVIDER 2 (smsclub): SMS_API_KEY is empty\n"
                   "failure: $S SMS_PROVIDER 3 (other): SMS_PROVIDER_NAME \"other\" is no known gateway (turbosms or "
                   "smsclub): every send through it fails\n"
                   "failure: $S TURBOSMS_API_BASE_URL: parse \"x\": Bad scheme\n"
                   "check: 3 failures, 0 warnings\n"),
            Output(CheckReach::kOnline));
  // The first gateway is left out for its base URL and the second for its empty key. The alert
  // service has neither fault and is still asked, so one bad part does not stop the online checks.
  EXPECT_EQ(0u, fake_.Count("GET", "/user/balance.json"));
  EXPECT_EQ(0u, fake_.Count("GET", "/sms/balance"));
  EXPECT_EQ(1u, fake_.Count("GET", "/api/v3/alerts/status"));

  // Without settings there is no address or key to use. One finding then stands for all the
  // outside services, so that the silence is not taken for success.
  std::filesystem::remove(folder_ / "settings.toml");
  EXPECT_EQ(Expand("failure: $S: cannot be read: No such file or directory\n"
                   "failure: outside services: not reached: the settings file could not be read\n"
                   "check: 2 failures, 0 warnings\n"),
            Output(CheckReach::kOnline));
}

TEST_F(CheckTest, PeerThatHangsIsAFindingAfterTheRequestTimeLimit) {
  // The reply is held back for 60 seconds, far beyond the 200 milliseconds of the client below, so
  // the run can only end by its time limit.
  fake_.Reply("GET", "/health", {200, "ok", "text/plain", std::chrono::seconds(60)});
  // The request layer's limit, made short here; the service uses 15 seconds.
  const restapi::RestClient quick(processLog_, std::chrono::milliseconds(200));
  const std::string output = Output(CheckReach::kOnline, &quick);
  // The text goes on with the measured time, which differs from run to run, so only the start and
  // the end are compared.
  const std::string start = "failure: HEALTH_CHECK_URL: the request failed: GET \"" + fake_.BaseUrl() +
                            "/health\": Operation timed out after ";
  EXPECT_TRUE(output.starts_with(start)) << output;
  EXPECT_TRUE(output.ends_with("\ncheck: 1 failure, 0 warnings\n")) << output;
}

TEST_F(CheckTest, PairSettingsAreCheckedOffline) {
  struct Case {
    std::string name;
    std::string pairKeys;  // top-level keys added to the good settings
    std::string output;
  };
  // The folder is missing on purpose. A check that looked at this path would report a failure,
  // which is how the pair case shows that it does not look, and the last step that a single node
  // does.
  const std::string state = (dir_ / "no-such-folder" / "state.json").string();
  // The first case has one scheme in capitals, so letter case does not matter there. An endpoint
  // without a scheme fails to parse, because what stands before its colon is taken for one. User
  // and password belong together even where no endpoint is set, as the last case shows.
  const Case cases[] = {
      {"good endpoints and credentials", R"(ETCD_ENDPOINTS = ["http://10.0.0.1:2379", "HTTPS://10.0.0.2:2379"]
ETCD_USERNAME = "kelvaro"
ETCD_PASSWORD = "etcd-secret"
)",
       "check: 0 failures, 0 warnings\n"},
      {"every endpoint that is no http or https URL is named",
       R"(ETCD_ENDPOINTS = ["http://10.0.0.1:2379", "10.0.0.2:2379", "ftp://10.0.0.3:2379", "not a url"])" "\n",
       "failure: $S ETCD_ENDPOINTS: parse \"10.0.0.2:2379\": Unsupported URL scheme\n"
       "failure: $S ETCD_ENDPOINTS: \"ftp://10.0.0.3:2379\" is not an http or https URL\n"
       "failure: $S ETCD_ENDPOINTS: parse \"not a url\": Bad scheme\n"
       "check: 3 failures, 0 warnings\n"},
      {"a user without a password", "ETCD_ENDPOINTS = [\"http://10.0.0.1:2379\"]\nETCD_USERNAME = \"kelvaro\"\n",
       "failure: $S ETCD_PASSWORD: is empty, but ETCD_USERNAME is set\ncheck: 1 failure, 0 warnings\n"},
      {"a password without a user", "ETCD_ENDPOINTS = [\"http://10.0.0.1:2379\"]\nETCD_PASSWORD = \"etcd-secret\"\n",
       "failure: $S ETCD_USERNAME: is empty, but ETCD_PASSWORD is set: the password is never used\n"
       "check: 1 failure, 0 warnings\n"},
      // Only a warning, and the state file's folder is not looked at: the pair never writes it.
      {"a state file in a pair", "ETCD_ENDPOINTS = [\"http://10.0.0.1:2379\"]\nSTATE_FILE = \"" + state + "\"\n",
       "warning: $S STATE_FILE: ignored in a pair: the memory of alerts lives in etcd\n"
       "check: 0 failures, 1 warning\n"},
      {"half credentials on a single node are still a slip", "ETCD_USERNAME = \"kelvaro\"\n",
       "failure: $S ETCD_PASSWORD: is empty, but ETCD_USERNAME is set\ncheck: 1 failure, 0 warnings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(std::string(kGoodTop) + c.pairKeys + std::string(kGoodProviders));
    EXPECT_EQ(Expand(c.output), Output());
    EXPECT_EQ(!c.output.contains("check: 0 failures"), failed_);
  }
  // Without a pair the state file is checked as the service's own.
  WriteSettings(std::string(kGoodTop) + "STATE_FILE = \"" + state + "\"\n" + std::string(kGoodProviders));
  EXPECT_TRUE(Output().starts_with("failure: " + state + ": its folder ")) << Output();
}

TEST_F(CheckTest, EtcdTlsFilesMustBeReadableOfTheirKindAndTheKeyTheCertificates) {
  const test::TestCertificateAuthority authority;
  const test::TlsIdentity mine = authority.IssueClient("kelvaro");
  // Issued by the same authority, so its key is as good as the first one and fails only because it
  // does not belong to client.pem.
  const test::TlsIdentity other = authority.IssueClient("other");
  WriteFile(folder_ / "ca.pem", authority.CertificatePem());
  WriteFile(folder_ / "client.pem", mine.certificatePem);
  WriteFile(folder_ / "client.key", mine.keyPem);
  WriteFile(folder_ / "other.key", other.keyPem);
  // Has the opening line of a certificate but no valid content, so looking for that line alone
  // would let it pass.
  WriteFile(folder_ / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  std::filesystem::create_directories(folder_ / "folder.pem");
  struct Case {
    std::string name;
    std::string keys;    // added to the good settings after the endpoints
    std::string output;  // "@" stands for the config folder
  };
  const std::string https = "ETCD_ENDPOINTS = [\"https://10.0.0.1:2379\"]\n";
  // Names without a folder are looked up in the config folder, and a full path is taken as it is.
  // In the case of the wrong kinds each file exists and can be read, so only its content can give
  // the finding. Without an https endpoint the files are not opened: missing.key is not reported
  // as missing, but a key without its certificate still is.
  const Case cases[] = {
      {"good files, relative names inside the config folder",
       https + "ETCD_CA_FILE = \"ca.pem\"\nETCD_CERT_FILE = \"client.pem\"\nETCD_KEY_FILE = \"@/client.key\"\n",
       "check: 0 failures, 0 warnings\n"},
      {"a key of another certificate",
       https + "ETCD_CERT_FILE = \"client.pem\"\nETCD_KEY_FILE = \"other.key\"\n",
       "failure: $S ETCD_KEY_FILE: the key in @/other.key does not belong to the certificate in @/client.pem: the TLS "
       "handshake with etcd fails\ncheck: 1 failure, 0 warnings\n"},
      {"files that are missing or a folder",
       https + "ETCD_CA_FILE = \"missing.pem\"\nETCD_CERT_FILE = \"folder.pem\"\nETCD_KEY_FILE = \"client.key\"\n",
       "failure: $S ETCD_CA_FILE: @/missing.pem cannot be read: No such file or directory: the TLS handshake with etcd "
       "cannot be made\n"
       "failure: $S ETCD_CERT_FILE: @/folder.pem is a folder, not a file: the TLS handshake with etcd cannot be made\n"
       "check: 2 failures, 0 warnings\n"},
      {"files of another kind",
       https + "ETCD_CA_FILE = \"client.key\"\nETCD_CERT_FILE = \"junk.pem\"\nETCD_KEY_FILE = \"client.pem\"\n",
       "failure: $S ETCD_CA_FILE: @/client.key holds no PEM certificate\n"
       "failure: $S ETCD_CERT_FILE: @/junk.pem holds no PEM certificate\n"
       "failure: $S ETCD_KEY_FILE: @/client.pem holds no unencrypted PEM private key\n"
       "check: 3 failures, 0 warnings\n"},
      {"a certificate without its key", https + "ETCD_CERT_FILE = \"client.pem\"\n",
       "failure: $S ETCD_KEY_FILE: is empty, but ETCD_CERT_FILE is set: give both or neither\n"
       "check: 1 failure, 0 warnings\n"},
      {"a key without its certificate", https + "ETCD_KEY_FILE = \"client.key\"\n",
       "failure: $S ETCD_CERT_FILE: is empty, but ETCD_KEY_FILE is set: give both or neither\n"
       "check: 1 failure, 0 warnings\n"},
      {"TLS files without an https endpoint are not used, whatever they hold",
       "ETCD_ENDPOINTS = [\"http://10.0.0.1:2379\"]\nETCD_CA_FILE = \"ca.pem\"\nETCD_KEY_FILE = \"missing.key\"\n",
       "failure: $S ETCD_CERT_FILE: is empty, but ETCD_KEY_FILE is set: give both or neither\n"
       "warning: $S ETCD_CA_FILE: is set, but no endpoint in ETCD_ENDPOINTS is https: it is not used\n"
       "warning: $S ETCD_KEY_FILE: is set, but no endpoint in ETCD_ENDPOINTS is https: it is not used\n"
       "check: 1 failure, 2 warnings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string keys = c.keys;
    std::string output = Expand(c.output);
    // Only the case's own keys and output are changed. The good settings hold '@' in their mail
    // names and the DSN, and replacing it there would break them.
    for (std::string* text : {&keys, &output}) {
      // The search goes on at the start of the path just put in, so it ends only if the folder's
      // name holds no '@'.
      for (size_t at = text->find('@'); at != std::string::npos; at = text->find('@', at)) {
        text->replace(at, 1, folder_.string());
      }
    }
    WriteSettings(std::string(kGoodTop) + keys + std::string(kGoodProviders));
    EXPECT_EQ(output, Output());
  }
}

// `check --online` of a node of a pair, against a real etcd. The keys that the pair's leader would
// write are put in etcd by the test itself.
class PairCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    // This stands in SetUp and not in a constructor because ASSERT needs a function without a
    // result, and a failure or a skip in SetUp keeps the test's body from running.
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    UsePair(cluster_.ClientUrls());
  }

  // Settings of a node in cluster "east" with these endpoints and extra keys.
  void UsePair(const std::vector<std::string>& endpoints, const std::string& extra = "") {
    std::string list;
    for (const std::string& e : endpoints) list += (list.empty() ? "\"" : ", \"") + e + "\"";
    // The cluster's name is part of the keys: "east" makes them start with /kelvaro/east/, which
    // PutLeader and the expected texts repeat.
    WriteSettings(std::string(kGoodTop) + "ETCD_ENDPOINTS = [" + list + "]\nCLUSTER_NAME = \"east\"\n" + extra +
                  std::string(kGoodProviders));
  }

  // A client of the cluster for the test's own reads and writes.
  std::unique_ptr<etcd::Client> Etcd(std::optional<etcd::Credentials> credentials = std::nullopt) {
    return std::make_unique<etcd::Client>(rest_, cluster_.ClientUrls(), std::move(credentials));
  }

  // Puts what a leader named "alpha" keeps in etcd: its key and the digest of `digest`'s files.
  void PutLeader(etcd::Client& etcd, const std::string& digest) {
    // `digest` is written as it stands. A test passes MyDigest() to play a leader whose data files
    // equal this node's.
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"/kelvaro/east/leader",
                                              R"({"node":"alpha","endpoint":"http://127.0.0.1:1"})"},
          std::pair<std::string, std::string>{"/kelvaro/east/digest", digest}}) {
      const auto put = etcd.Put({.key = key, .value = value});
      ASSERT_TRUE(put) << put.error().Message();
    }
  }

  // The store's revision, which any write moves on.
  int64_t Revision(etcd::Client& etcd) {
    // An etcd reply carries the store's current revision in its header whether or not the key
    // exists, so any key will do. A failed read gives -1 and has already failed the test.
    const auto range = etcd.Range(etcd::OneKey("/"));
    EXPECT_TRUE(range) << range.error().Message();
    return range ? range->header.revision : -1;
  }

  // Reads the folder at the time of the call, so the data files must be in place before.
  std::string MyDigest() const { return storage::DataDigest(storage::Storage(folder_)); }

  test::EtcdCluster cluster_;
};

TEST_F(PairCheckTest, EachEndpointTheLeaderAndTheDigestAreCheckedAndNothingIsWritten) {
  const auto etcd = Etcd();
  const std::string live = cluster_.ClientUrl(0);
  const std::string dead = "http://127.0.0.1:1";

  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    std::string leader;  // the leader key's value; empty: no leader
    std::string digest;  // "<mine>": this node's
    std::string output;  // "$E" stands for the dead endpoint's failure text, checked apart
  };
  const std::string alpha = R"({"node":"alpha","endpoint":"http://127.0.0.1:1"})";
  // A live endpoint is listed twice around the dead one, to show that the check goes on after a
  // failure. Where no endpoint answers, the digest "0000" is wrong as well but gives no line,
  // since the keys are not read then. A digest is compared even without a leader, and only a
  // missing one is passed over.
  const Case cases[] = {
      {"a good pair", {live}, alpha, "<mine>", "check: 0 failures, 0 warnings\n"},
      {"a dead endpoint among live ones", {live, dead, live}, alpha, "<mine>",
       "failure: etcd " + dead + ": does not answer: $E\ncheck: 1 failure, 0 warnings\n"},
      {"no endpoint answers: nothing more is asked", {dead}, alpha, "0000",
       "failure: etcd " + dead + ": does not answer: $E\ncheck: 1 failure, 0 warnings\n"},
      {"data files that differ from the leader's", {live}, alpha, "0000",
       "failure: etcd key /kelvaro/east/digest: the subscriptions or templates differ from the leader's (node alpha): "
       "copy them from the leader, or the two nodes text differently\n"
       "check: 1 failure, 0 warnings\n"},
      {"a leader value not of ours is shown as it is", {live}, "beta", "0000",
       "failure: etcd key /kelvaro/east/digest: the subscriptions or templates differ from the leader's (node beta): "
       "copy them from the leader, or the two nodes text differently\n"
       "check: 1 failure, 0 warnings\n"},
      {"no leader, the last digest still compared", {live}, "", "0000",
       "warning: etcd key /kelvaro/east/leader: no node leads cluster east\n"
       "failure: etcd key /kelvaro/east/digest: the subscriptions or templates differ from the leader's: "
       "copy them from the leader, or the two nodes text differently\n"
       "check: 1 failure, 1 warning\n"},
      {"no leader and no digest yet", {live}, "", "",
       "warning: etcd key /kelvaro/east/leader: no node leads cluster east\ncheck: 0 failures, 1 warning\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"/kelvaro/east/leader", c.leader},
                                     std::pair<std::string, std::string>{"/kelvaro/east/digest",
                                                                         c.digest == "<mine>" ? MyDigest() : c.digest}}) {
      // An empty value deletes the key, so "no leader" means no key rather than an empty one, and
      // nothing is left from the case before.
      const auto written = value.empty() ? etcd->DeleteRange({.key = key}).has_value()
                                         : etcd->Put({.key = key, .value = value}).has_value();
      ASSERT_TRUE(written) << key;
    }
    UsePair(c.endpoints);
    // Read after the test's own writes, so that a later change of the revision can come only from
    // the check.
    const int64_t before = Revision(*etcd);
    std::string out = Output(CheckReach::kOnline);
    EXPECT_EQ(before, Revision(*etcd)) << "check wrote to etcd";
    // The dead endpoint's failure is the request layer's text, which names the endpoint once more.
    const std::string prefix = "does not answer: ";
    // Cuts out the reason between the prefix and the end of its line and puts "$E" there, so that
    // the rest can be compared exactly. If the prefix is missing, the text stays as it is and the
    // comparison below fails.
    if (const size_t at = out.find(prefix); c.output.contains("$E") && at != std::string::npos) {
      const size_t end = out.find('\n', at);
      const std::string reason = out.substr(at + prefix.size(), end - at - prefix.size());
      EXPECT_TRUE(reason.contains(dead)) << reason;
      out.replace(at + prefix.size(), reason.size(), "$E");
    }
    EXPECT_EQ(c.output, out);
    EXPECT_EQ(!c.output.contains("check: 0 failures"), failed_);
  }
  // The test's own etcd client writes through the same rest_ and log, so its requests are covered
  // too.
  EXPECT_EQ("", log_.str()) << "etcd requests are not logged";
}

TEST_F(PairCheckTest, ARefusedLoginIsAFailureNamingTheUserNeverThePassword) {
  // The keys are written while etcd still takes requests without a login; after EnableAuth this
  // client could not write them.
  PutLeader(*Etcd(), MyDigest());
  const auto enabled = cluster_.EnableAuth("right-password");
  ASSERT_TRUE(enabled) << enabled.error().Message();

  // The right password is tried first, to show that the wrong one alone makes the next run fail.
  UsePair(cluster_.ClientUrls(), "ETCD_USERNAME = \"root\"\nETCD_PASSWORD = \"right-password\"\n");
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output(CheckReach::kOnline));

  UsePair(cluster_.ClientUrls(), "ETCD_USERNAME = \"root\"\nETCD_PASSWORD = \"wrong-password\"\n");
  const std::string out = Output(CheckReach::kOnline);
  EXPECT_EQ("failure: etcd user root: the login failed: etcdserver: authentication failed, invalid user ID or "
            "password\ncheck: 1 failure, 0 warnings\n",
            out);
  EXPECT_FALSE(out.contains("wrong-password")) << out;
  EXPECT_TRUE(failed_);

  // Without credentials the endpoints still answer their status, but the keys cannot be read.
  UsePair(cluster_.ClientUrls());
  // The finding is about the key and not about the endpoint, which shows that the two are asked
  // apart. The reason after "cannot be read" is etcd's own and is not compared.
  const std::string anonymous = Output(CheckReach::kOnline);
  EXPECT_TRUE(anonymous.starts_with("failure: etcd key /kelvaro/east/leader: cannot be read: ")) << anonymous;
  EXPECT_TRUE(anonymous.ends_with("\ncheck: 1 failure, 0 warnings\n")) << anonymous;
}

TEST_F(PairCheckTest, AUserWhoMayOnlyReadThePrefixFailsTheWriteTest) {
  PutLeader(*Etcd(), MyDigest());
  // The two users differ in nothing but their permission on the prefix, so the different results
  // below can come only from it.
  for (const auto& [user, permission] : {std::pair{"reader", test::EtcdPermission::kRead},
                                         std::pair{"writer", test::EtcdPermission::kReadWrite}}) {
    const auto added = cluster_.AddUser(user, "pw", "/kelvaro/east/", permission);
    ASSERT_TRUE(added) << added.error().Message();
  }
  const auto enabled = cluster_.EnableAuth("root-password");
  ASSERT_TRUE(enabled) << enabled.error().Message();

  // This user can read the leader and the digest, so those checks pass and the missing right to
  // write is the only finding.
  UsePair(cluster_.ClientUrls(), "ETCD_USERNAME = \"reader\"\nETCD_PASSWORD = \"pw\"\n");
  EXPECT_EQ("failure: etcd user reader: may not write the pair's keys under /kelvaro/east/ (etcdserver: permission "
            "denied), so no node can lead; grant it with: etcdctl role grant-permission <its role> --prefix=true "
            "readwrite /kelvaro/east/\ncheck: 1 failure, 0 warnings\n",
            Output(CheckReach::kOnline));
  EXPECT_TRUE(failed_);

  UsePair(cluster_.ClientUrls(), "ETCD_USERNAME = \"writer\"\nETCD_PASSWORD = \"pw\"\n");
  EXPECT_EQ("check: 0 failures, 0 warnings\n", Output(CheckReach::kOnline));
  // Read as "writer", because a client without a login is refused by now. The check had the right
  // to write this key, and still no key may be left behind.
  const auto written = Etcd(etcd::Credentials{"writer", "pw"})->Range(etcd::OneKey("/kelvaro/east/check"));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_TRUE(written->kvs.empty()) << "the write test wrote";
}

// `check --online` of a node of a pair whose etcd takes only https with a client certificate.
class PairTlsCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    // Written into the config folder, so that the settings can give the bare file names.
    WriteFile(folder_ / "ca.pem", authority_.CertificatePem());
    WriteFile(folder_ / "client.pem", client_.certificatePem);
    WriteFile(folder_ / "client.key", client_.keyPem);
  }

  void UsePair(const std::string& tlsKeys) {
    WriteSettings(std::string(kGoodTop) + "ETCD_ENDPOINTS = [\"" + cluster_.ClientUrl(0) + "\"]\nCLUSTER_NAME = \"east\"\n" +
                  tlsKeys + std::string(kGoodProviders));
  }

  // The authority signs both identities and the cluster takes their PEM texts, so cluster_ has to
  // be declared after them.
  const test::TestCertificateAuthority authority_;
  const test::TlsIdentity server_ = authority_.Issue("IP:127.0.0.1", "serverAuth,clientAuth");
  const test::TlsIdentity client_ = authority_.IssueClient("kelvaro");
  test::EtcdCluster cluster_{{.tls = test::EtcdTlsOptions{authority_.CertificatePem(), server_.certificatePem,
                                                          server_.keyPem}}};
};

TEST_F(PairTlsCheckTest, TheClientCertificateIsPresentedAndARefusedHandshakeIsToldAsSuch) {
  // With the full identity the handshake succeeds. The one warning is due to the test, which
  // writes no leader key.
  UsePair("ETCD_CA_FILE = \"ca.pem\"\nETCD_CERT_FILE = \"client.pem\"\nETCD_KEY_FILE = \"client.key\"\n");
  EXPECT_EQ("warning: etcd key /kelvaro/east/leader: no node leads cluster east\ncheck: 0 failures, 1 warning\n",
            Output(CheckReach::kOnline));

  // The authority alone is enough to trust the server, but etcd demands a certificate from the
  // client too and refuses the connection.
  UsePair("ETCD_CA_FILE = \"ca.pem\"\n");
  const std::string out = Output(CheckReach::kOnline);
  const std::string endpoint = cluster_.ClientUrl(0);
  // The port is not known beforehand and is cut from the URL after its last ':'. What follows
  // "failed: " is the TLS layer's own text and is left open.
  EXPECT_TRUE(out.starts_with("failure: etcd " + endpoint + ": does not answer: POST \"" + endpoint +
                              "/v3/maintenance/status\": TLS handshake with 127.0.0.1:" +
                              endpoint.substr(endpoint.rfind(':') + 1) + " failed: "))
      << out;
  EXPECT_TRUE(out.ends_with("\ncheck: 1 failure, 0 warnings\n")) << out;
}

TEST(CheckFinding, IsPrintedOnOneBoundedLine) {
  using Severity = CheckFinding::Severity;
  EXPECT_EQ("failure: a: b", FindingLine({Severity::kFailure, "a", "b"}));
  // Each control character becomes one space: the tab gives one, "\r\n" gives two, and the escape
  // character adds one to the space before it.
  EXPECT_EQ("warning: region name: line one  line two  [31m",
            FindingLine({Severity::kWarning, "region\tname", "line one\r\nline two \x1b[31m"}));
  // The byte 0xFF does not occur in UTF-8, and 0xD1 begins a two-byte letter that never ends. Each
  // gives one '?', while the whole letter before them stays.
  EXPECT_EQ("failure: ї?x: ?", FindingLine({Severity::kFailure, "ї\xffx", "\xd1"}));
  // Cut at a character boundary: 299 ASCII bytes, then two-byte letters.
  const std::string text = std::string(299, 'x') + "їїї";
  // One more letter would bring the text to 301 bytes, so it ends at 299 with the dots after it,
  // and no half letter is printed.
  EXPECT_EQ("failure: s: " + std::string(299, 'x') + "...", FindingLine({Severity::kFailure, "s", text}));
}

}  // namespace
}  // namespace kelvaro::cli

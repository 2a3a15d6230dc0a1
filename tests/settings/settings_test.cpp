/*
 * Covers the way from TOML text to Settings: key matching, types, defaults, ranges and the values
 * derived from them, then the Providers list and loading from a folder. Most cases run text
 * through Settings::Parse with the folder "/cfg" and read the getters; refused values are also
 * passed to Inspect in places, which must name the same key and go on with the rest. The Providers
 * tests need no text and work on lists built in code, while the load tests use a temporary folder
 * on disk.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro::settings {
namespace {

// For text expected to load. A failure is recorded with its message, but the caller gets empty
// Settings and runs on, so one bad text can lead to several failed checks. Tests that expect an
// error call Settings::Parse themselves.
Settings parse(std::string_view toml) {
  auto s = Settings::Parse(toml, "/cfg");
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : Settings{};
}

TEST(Settings, ReadsEveryKeyWithItsType) {
  const Settings s = parse(R"(
PORT = 8080
SENTRY_DSN = "https://k@example.org/1"
ALERT_API_KEY = "alert-key"
SMTP_HOST = "mail.example.org"
SMTP_PORT = 587
SMTP_USERNAME = "user"
SMTP_PASSWORD = "secret"
HEALTH_CHECK_URL = "https://health.example.org/ping"
HEALTH_CHECK_DURATION_SECONDS = 60
MINIMUM_PROVIDER_BALANCE = 12.5
SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 5
ALERT_POLLING_FREQUENCY_SECONDS = 3
ALERT_TIMEOUT_AFTER_ERROR_SECONDS = 20
SMTP_RECEIVERS = ["a@example.org", "b@example.org"]
NOTIFICATION_METHODS = ["email", "push"]
PUSH_NOTIFICATION_CHANNEL = "ops"
ALERT_API_BASE_URL = "http://127.0.0.1:1"
)");
  // The folder is the one passed to Parse, not a key in the text.
  EXPECT_EQ("/cfg", s.ConfigFolderPath());
  EXPECT_EQ(8080, s.Port());
  EXPECT_EQ("https://k@example.org/1", s.SentryDsn());
  EXPECT_EQ("alert-key", s.AlertApiKey());
  EXPECT_EQ("mail.example.org", s.SmtpHost());
  EXPECT_EQ(587, s.SmtpPort());
  EXPECT_EQ("user", s.SmtpUserName());
  EXPECT_EQ("secret", s.SmtpPassword());
  EXPECT_EQ("https://health.example.org/ping", s.HealthCheckUrl());
  EXPECT_EQ(std::chrono::seconds(60), s.HealthCheckDuration());
  EXPECT_TRUE(s.HealthCheckEnabled());
  EXPECT_EQ(12.5, s.MinimumSmsProviderBalance());
  EXPECT_EQ(std::chrono::minutes(5), s.SmsSendTimeoutAfterErrors());
  EXPECT_EQ(3, s.AlertPollingFrequencySeconds());
  EXPECT_EQ(20, s.AlertTimeoutAfterErrorSeconds());
  // The raw numbers and the waits made from them have separate getters; the two differ once a
  // number is zero or negative.
  EXPECT_EQ(std::chrono::seconds(3), s.AlertPollingPeriod());
  EXPECT_EQ(std::chrono::seconds(20), s.AlertWaitAfterError());
  EXPECT_EQ((std::vector<std::string>{"a@example.org", "b@example.org"}), s.SmtpReceivers());
  EXPECT_TRUE(s.NeedNotifyByEmail());
  EXPECT_TRUE(s.NeedNotifyByPush());
  EXPECT_EQ("ops", s.PushNotificationChannel());
  EXPECT_EQ("http://127.0.0.1:1", s.AlertApiBaseUrl());
  // The text overrides only the alert URL, so each base URL falls back to its default on its own.
  EXPECT_EQ(kDefaultTurboSmsApiBaseUrl, s.TurboSmsApiBaseUrl());
  EXPECT_EQ(kDefaultSmsClubApiBaseUrl, s.SmsClubApiBaseUrl());
  EXPECT_EQ(kDefaultPushNotificationBaseUrl, s.PushNotificationBaseUrl());
}

TEST(Settings, DefaultsApplyToAbsentValuesAndToTheZeroesThatCountAsAbsent) {
  // Holds the number as stored next to the wait that results, because a negative number is kept in
  // the first and replaced in the second.
  struct Case {
    std::string toml;
    double minimumBalance;
    int64_t pollingSeconds;
    int64_t timeoutAfterErrorSeconds;
    std::chrono::seconds polling;
    std::chrono::seconds waitAfterError;
    bool email, push;
  };
  using std::chrono::seconds;
  // The first row is the baseline with every key absent; the second writes explicit zeroes and
  // must give exactly the same. A balance of -1.0 is kept, so only zero stands for "not given".
  const Case cases[] = {
      {"", 100, 1, 10, seconds(1), seconds(10), true, false},
      {"MINIMUM_PROVIDER_BALANCE = 0\nALERT_POLLING_FREQUENCY_SECONDS = 0\nALERT_TIMEOUT_AFTER_ERROR_SECONDS = 0",
       100, 1, 10, seconds(1), seconds(10), true, false},
      // A negative number stays as written; the wait it gives is the default.
      {"MINIMUM_PROVIDER_BALANCE = 50\nALERT_POLLING_FREQUENCY_SECONDS = -5", 50, -5, 10, seconds(1), seconds(10), true, false},
      {"ALERT_TIMEOUT_AFTER_ERROR_SECONDS = -1\nALERT_POLLING_FREQUENCY_SECONDS = 2", 100, 2, -1, seconds(2), seconds(10), true,
       false},
      {"MINIMUM_PROVIDER_BALANCE = -1.0", -1, 1, 10, seconds(1), seconds(10), true, false},
      {"NOTIFICATION_METHODS = []", 100, 1, 10, seconds(1), seconds(10), false, false},
      {"NOTIFICATION_METHODS = [\"push\"]", 100, 1, 10, seconds(1), seconds(10), false, true},
      {"NOTIFICATION_METHODS = [\"Email\"]", 100, 1, 10, seconds(1), seconds(10), false, false},
  };
  // Port and the SMS suspension have no default other than zero, so no row sets them and both are
  // checked as zero each time. For NOTIFICATION_METHODS an empty list differs from an absent key:
  // absent means email, empty means neither. "Email" with a capital matches no method.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const Settings s = parse(c.toml);
    EXPECT_EQ(c.minimumBalance, s.MinimumSmsProviderBalance());
    EXPECT_EQ(c.pollingSeconds, s.AlertPollingFrequencySeconds());
    EXPECT_EQ(c.timeoutAfterErrorSeconds, s.AlertTimeoutAfterErrorSeconds());
    EXPECT_EQ(c.polling, s.AlertPollingPeriod());
    EXPECT_EQ(c.waitAfterError, s.AlertWaitAfterError());
    EXPECT_EQ(c.email, s.NeedNotifyByEmail());
    EXPECT_EQ(c.push, s.NeedNotifyByPush());
    EXPECT_EQ(0, s.Port());
    EXPECT_EQ(std::chrono::minutes(0), s.SmsSendTimeoutAfterErrors());
  }
}

// A default-constructed Settings has not been through Parse, so the balance limit is 0 and email
// is off. The two alert waits are still 1 and 10 seconds, so code that loops on them does not spin
// without a pause even with unloaded settings.
TEST(Settings, UnloadedSettingsHaveNoDefaultsButTheAlertWaits) {
  const Settings s;
  EXPECT_EQ(0, s.MinimumSmsProviderBalance());
  EXPECT_FALSE(s.NeedNotifyByEmail());
  EXPECT_EQ(0, s.AlertPollingFrequencySeconds());
  EXPECT_EQ(std::chrono::seconds(1), s.AlertPollingPeriod());
  EXPECT_EQ(std::chrono::seconds(10), s.AlertWaitAfterError());
}

TEST(Settings, HealthCheckIsEnabledByUrlAndANonNegativePeriod) {
  // No period is given here, so it is zero and still counts as enabled; only a negative one
  // switches the check off.
  EXPECT_TRUE(parse("HEALTH_CHECK_URL = \"http://x\"").HealthCheckEnabled());
  EXPECT_FALSE(parse("HEALTH_CHECK_URL = \"http://x\"\nHEALTH_CHECK_DURATION_SECONDS = -1").HealthCheckEnabled());
  EXPECT_FALSE(parse("HEALTH_CHECK_DURATION_SECONDS = 5").HealthCheckEnabled());
}

TEST(Settings, KeysMatchExactlyThenWithoutRegardToCase) {
  // UNKNOWN is there to show that loading passes over a key it does not know without an error. The
  // lower-case table name and the key within it must match as well.
  const Settings s = parse("port = 81\nAlert_Api_Key = \"k\"\nUNKNOWN = true\n[[sms_provider]]\nsms_provider_name = \"smsclub\"");
  EXPECT_EQ(81, s.Port());
  EXPECT_EQ("k", s.AlertApiKey());
  ASSERT_EQ(1u, s.SmsProviders().size());
  EXPECT_EQ("smsclub", s.SmsProviders()[0].SmsProviderName);
}

TEST(Settings, ValueOfTheWrongTypeOrBrokenSyntaxFailsTheWholeFile) {
  // Integers and floats are not interchangeable for PORT: 80.0 is refused though its value is
  // whole. List elements are checked too, as [1] shows, and SMS_PROVIDER must be a list of tables,
  // not a plain value.
  const char* cases[] = {
      "PORT = \"8080\"",
      "PORT = 80.0",
      "SMTP_PORT = true",
      "MINIMUM_PROVIDER_BALANCE = \"1\"",
      "SMTP_RECEIVERS = \"a@b\"",
      "SMTP_RECEIVERS = [1]",
      "ALERT_API_BASE_URL = 5",
      "[[SMS_PROVIDER]]\nSMS_PROVIDER_PRIORITY = \"1\"",
      "SMS_PROVIDER = 1",
      "PORT = ",
  };
  for (const char* toml : cases) {
    SCOPED_TRACE(toml);
    const auto s = Settings::Parse(toml, "/cfg");
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().Message().empty());
  }
  // Pins the whole wording once; the loop only asks that some message is there.
  EXPECT_EQ("toml: key PORT: expected an integer, found string",
            Settings::Parse("PORT = \"8080\"", "/cfg").error().Message());
}

TEST(Settings, WaitsTooLongToBeTimedAreRefusedNamingTheKey) {
  // 4611686018 seconds (some 146 years) is the longest wait; in minutes, 76861433.
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: accepted
  };
  // The limit in minutes is the one in seconds divided by 60 and rounded down: 76861433 minutes
  // are 4611685980 seconds and fit, 76861434 are 4611686040 and do not. 153722867280912930 minutes
  // still fit a 64-bit integer once turned into seconds, so a check for overflow in that step
  // alone would let them through.
  const Case cases[] = {
      {"HEALTH_CHECK_DURATION_SECONDS", "4611686019", "expected at most 4611686018 seconds"},
      {"HEALTH_CHECK_DURATION_SECONDS", "9223372036854775807", "expected at most 4611686018 seconds"},
      {"ALERT_POLLING_FREQUENCY_SECONDS", "9223372036854775807", "expected at most 4611686018 seconds"},
      {"ALERT_TIMEOUT_AFTER_ERROR_SECONDS", "10000000000", "expected at most 4611686018 seconds"},
      {"SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", "76861434", "expected at most 76861433 minutes"},
      {"SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", "153722867280912930", "expected at most 76861433 minutes"},
      {"HEALTH_CHECK_DURATION_SECONDS", "4611686018", ""},
      {"SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", "76861433", ""},
      // Zero and negative numbers keep their meanings, however large.
      {"SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", "-9223372036854775808", ""},
      {"ALERT_POLLING_FREQUENCY_SECONDS", "-9223372036854775808", ""},
      {"HEALTH_CHECK_DURATION_SECONDS", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    const std::string toml = c.key + " = " + c.value;
    const auto s = Settings::Parse(toml, "/cfg");
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds settings.
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    // The start and the end of the message are compared separately, which leaves the wording
    // between the limit and the found value open.
    EXPECT_TRUE(s.error().Message().starts_with("toml: key " + c.key + ": " + c.error)) << s.error().Message();
    EXPECT_TRUE(s.error().Message().ends_with(", found " + c.value)) << s.error().Message();

    // kelvaro check says the same and reads the rest as if the key were absent.
    const SettingsInspection inspection = Inspect(toml, "/cfg");
    ASSERT_EQ(1u, inspection.Findings.size());
    EXPECT_EQ(SettingsFinding::Kind::kWrongType, inspection.Findings[0].Problem);
    EXPECT_EQ(c.key, inspection.Findings[0].Key);
    ASSERT_TRUE(inspection.Decoded);
    // Holds for every refused row: either the polling key itself was refused and counts as absent,
    // or the text did not mention it.
    EXPECT_EQ(kDefaultAlertPollingPeriod, inspection.Decoded->AlertPollingPeriod());
  }
}

TEST(Settings, SmsSendConcurrencyDefaultsToOneAndRefusesValuesOutsideItsRange) {
  // Zero is allowed and means the default of 1, so the accepted range starts at 0 and not at 1.
  const std::pair<std::string, int64_t> accepted[] = {
      {"", 1}, {"SMS_SEND_CONCURRENCY = 0", 1}, {"SMS_SEND_CONCURRENCY = 1", 1},
      {"SMS_SEND_CONCURRENCY = 25", 25}, {"sms_send_concurrency = 64", 64},
  };
  for (const auto& [toml, expected] : accepted) {
    SCOPED_TRACE(toml);
    EXPECT_EQ(expected, parse(toml).SmsSendConcurrency());
  }
  for (const char* toml : {"SMS_SEND_CONCURRENCY = -1", "SMS_SEND_CONCURRENCY = 65", "SMS_SEND_CONCURRENCY = 1.5"}) {
    SCOPED_TRACE(toml);
    const auto s = Settings::Parse(toml, "/cfg");
    ASSERT_FALSE(s);
    // Only the key prefix is compared in the loop, because 1.5 fails on its type while -1 and 65
    // fail on the range, each with its own text.
    EXPECT_NE(std::string::npos, s.error().Message().find("toml: key SMS_SEND_CONCURRENCY: ")) << s.error().Message();
  }
  EXPECT_EQ("toml: key SMS_SEND_CONCURRENCY: expected an integer from 0 to 64, found 65",
            Settings::Parse("SMS_SEND_CONCURRENCY = 65", "/cfg").error().Message());
  // `kelvaro check` names the key too, and reads the rest of the file as loading would.
  const SettingsInspection inspection = Inspect("SMS_SEND_CONCURRENCY = -3\nPORT = 81", "/cfg");
  ASSERT_EQ(1u, inspection.Findings.size());
  EXPECT_EQ("SMS_SEND_CONCURRENCY", inspection.Findings[0].Key);
  EXPECT_EQ("expected an integer from 0 to 64, found -3", inspection.Findings[0].Text);
  ASSERT_TRUE(inspection.Decoded);
  // PORT comes after the refused key, so this shows that inspection does not stop there.
  EXPECT_EQ(81, inspection.Decoded->Port());
}

TEST(Settings, StateFileIsOffByDefaultAndARelativeNameStandsInTheConfigFolder) {
  EXPECT_EQ("", parse("").StateFile());
  // An empty name is the same as no key; it must not be joined to the folder, which would give a
  // path to the folder itself.
  EXPECT_EQ("", parse("STATE_FILE = \"\"").StateFile());
  EXPECT_EQ("/var/lib/kelvaro/state.json", parse("STATE_FILE = \"/var/lib/kelvaro/state.json\"").StateFile());
  // Relative to "/cfg", the folder that parse() passes in, not to the working directory of the
  // process.
  EXPECT_EQ("/cfg/state/memory.json", parse("STATE_FILE = \"state/memory.json\"").StateFile());

  EXPECT_EQ(kDefaultStateMaxAge, parse("").StateMaxAge());
  EXPECT_EQ(kDefaultStateMaxAge, parse("STATE_MAX_AGE_MINUTES = 0").StateMaxAge());
  EXPECT_EQ(std::chrono::minutes(1), parse("STATE_MAX_AGE_MINUTES = 1").StateMaxAge());
  // 10080 minutes are seven days, the highest age accepted; 10081 is refused below, and zero
  // stands for the default.
  EXPECT_EQ(std::chrono::minutes(10080), parse("STATE_MAX_AGE_MINUTES = 10080").StateMaxAge());
  for (const char* toml : {"STATE_MAX_AGE_MINUTES = -1", "STATE_MAX_AGE_MINUTES = 10081"}) {
    const auto s = Settings::Parse(toml, "/cfg");
    ASSERT_FALSE(s) << toml;
    EXPECT_TRUE(s.error().Message().starts_with("toml: key STATE_MAX_AGE_MINUTES: expected an integer from 0 to 10080"))
        << s.error().Message();
  }
  EXPECT_FALSE(Settings::Parse("STATE_FILE = 5", "/cfg"));
}

TEST(Settings, DeliveryReportsAreOffByDefaultAndResendFollowsThemUnlessSaidOtherwise) {
  // Resending needs reports: with DELIVERY_RESEND = true alone both stay off. With reports on,
  // resend is on unless the text turns it off, so an absent key and an explicit false must be told
  // apart.
  const struct {
    const char* toml;
    bool reports;
    bool resend;
  } cases[] = {
      {"", false, false},
      {"DELIVERY_RESEND = true", false, false},
      {"DELIVERY_REPORTS = true", true, true},
      {"DELIVERY_REPORTS = true\nDELIVERY_RESEND = false", true, false},
      {"delivery_reports = true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    const Settings s = parse(c.toml);
    EXPECT_EQ(c.reports, s.DeliveryReports());
    EXPECT_EQ(c.resend, s.DeliveryResend());
  }
  EXPECT_EQ(kDefaultDeliveryCheck, parse("").DeliveryCheck());
  EXPECT_EQ(kDefaultDeliveryCheck, parse("DELIVERY_CHECK_MINUTES = 0").DeliveryCheck());
  // 1440 minutes are one day, the upper end of the range; 1441 is refused below.
  EXPECT_EQ(std::chrono::minutes(1440), parse("DELIVERY_CHECK_MINUTES = 1440").DeliveryCheck());
  // Two range errors and two type errors. A boolean key takes neither the string "yes" nor the
  // integer 1.
  for (const char* toml : {"DELIVERY_CHECK_MINUTES = -1", "DELIVERY_CHECK_MINUTES = 1441",
                           "DELIVERY_REPORTS = \"yes\"", "DELIVERY_RESEND = 1"}) {
    EXPECT_FALSE(Settings::Parse(toml, "/cfg")) << toml;
  }
  EXPECT_EQ("toml: key DELIVERY_REPORTS: expected a boolean, found string",
            Settings::Parse("DELIVERY_REPORTS = \"yes\"", "/cfg").error().Message());
}

TEST(Settings, PairKeysHaveTheirDefaultsAndTheLeaseItsRange) {
  struct Case {
    std::string toml;
    bool pair;
    std::string cluster;
    std::string node;
    std::chrono::seconds lease;
  };
  using std::chrono::seconds;
  // In the second row an empty list, an empty name and a zero lease all count as not given. The
  // two last rows sit on the limits of the lease, 2 and 60 seconds.
  const Case accepted[] = {
      {"", false, "kelvaro", "", seconds(10)},
      {"ETCD_ENDPOINTS = []\nCLUSTER_NAME = \"\"\nLEADER_LEASE_SECONDS = 0", false, "kelvaro", "", seconds(10)},
      // A pair is made by the endpoints alone; the other keys do not make one.
      {"CLUSTER_NAME = \"east\"\nNODE_NAME = \"a\"\nETCD_USERNAME = \"u\"", false, "east", "a", seconds(10)},
      {"ETCD_ENDPOINTS = [\"http://127.0.0.1:2379\"]\nLEADER_LEASE_SECONDS = 2", true, "kelvaro", "", seconds(2)},
      {"ETCD_ENDPOINTS = [\"http://a:2379\", \"https://b:2379\"]\nLEADER_LEASE_SECONDS = 60\nNODE_NAME = \"b\"", true,
       "kelvaro", "b", seconds(60)},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.toml);
    const Settings s = parse(c.toml);
    EXPECT_EQ(c.pair, s.PairMode());
    // Ties the mode to the list itself, so neither can change its meaning alone.
    EXPECT_EQ(c.pair, !s.EtcdEndpoints().empty());
    EXPECT_EQ(c.cluster, s.ClusterName());
    EXPECT_EQ(c.node, s.NodeName());
    EXPECT_EQ(c.lease, s.LeaderLease());
  }
  // Zero is missing from this list although it lies outside 2 to 60: it is read as absent and
  // gives the default, as the accepted rows show.
  for (const int64_t lease : {1, 61, -1}) {
    const std::string toml = "LEADER_LEASE_SECONDS = " + std::to_string(lease);
    SCOPED_TRACE(toml);
    const auto s = Settings::Parse(toml, "/cfg");
    ASSERT_FALSE(s);
    EXPECT_EQ("toml: key LEADER_LEASE_SECONDS: expected an integer from 2 to 60, found " + std::to_string(lease),
              s.error().Message());
    // `kelvaro check` names it and goes on with the default.
    const SettingsInspection inspection = Inspect(toml, "/cfg");
    ASSERT_EQ(1u, inspection.Findings.size());
    EXPECT_EQ("LEADER_LEASE_SECONDS", inspection.Findings[0].Key);
    ASSERT_TRUE(inspection.Decoded);
    // The refused number is neither kept nor moved to the nearest limit; 61 gives the default
    // lease, not 60.
    EXPECT_EQ(kDefaultLeaderLease, inspection.Decoded->LeaderLease());
  }
}

TEST(Settings, KeysNestedDeeperThanTheTomlReaderTakesAreAnErrorNotAStackOverflow) {
  // A key of n parts holds n - 1 dots: dotted(3) is "k.k.k".
  const auto dotted = [](size_t parts) {
    std::string key = "k";
    for (size_t i = 1; i < parts; ++i) key += ".k";
    return key;
  };
  // dotted(1001) has exactly 1000 dots, the most one line may hold. The comment line adds another
  // 1000, so a count over the whole text would reach 2000 and refuse it; the limit works line by
  // line. PORT follows to show that the rest is still read.
  const auto most = Settings::Parse(dotted(1001) + " = 1\n# " + std::string(1000, '.') + "\nPORT = 80", "/cfg");
  ASSERT_TRUE(most) << most.error().Message();
  EXPECT_EQ(80, most->Port());

  // 40,000 parts once overflowed the stack inside the TOML reader.
  struct Case {
    std::string toml;
    const char* error;
  };
  // 1002 parts make 1001 dots, the first count over the limit. The last row nests through a table
  // header on the second line, so the check must cover headers as well as keys and report the
  // right line.
  const Case cases[] = {
      {dotted(1002) + " = 1", "toml: line 1: more than 1000 dots in one line; no key of the settings is nested that deep"},
      {dotted(40000) + " = 1", "toml: line 1: more than 1000 dots in one line; no key of the settings is nested that deep"},
      {"PORT = 80\n[" + dotted(40000) + "]", "toml: line 2: more than 1000 dots in one line; no key of the settings is nested that deep"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, or a failure would print a key of some 80,000.
    SCOPED_TRACE(c.toml.substr(0, 40));
    const auto s = Settings::Parse(c.toml, "/cfg");
    ASSERT_FALSE(s);
    EXPECT_EQ(c.error, s.error().Message());
  }
}

TEST(Settings, ProvidersAreSortedByPriority) {
  // The file order is two, one, zero. The last table has no priority, which reads as 0, and so it
  // comes out ahead of 1 and 2.
  const Settings s = parse(R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "two"
SMS_PROVIDER_PRIORITY = 2
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "one"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "ALERT"
SMS_API_KEY = "key"
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "zero"
)");
  ASSERT_EQ(3u, s.SmsProviders().size());
  EXPECT_EQ("zero", s.SmsProviders()[0].SmsProviderName);
  EXPECT_EQ("one", s.SmsProviders()[1].SmsProviderName);
  EXPECT_EQ("ALERT", s.SmsProviders()[1].SmsOriginator);
  EXPECT_EQ("key", s.SmsProviders()[1].SmsApiKey);
  EXPECT_EQ("two", s.SmsProviders()[2].SmsProviderName);
  // A freshly loaded provider carries no error mark, so all of them are usable at the start.
  EXPECT_FALSE(s.SmsProviders()[0].LastError);
}

std::vector<std::string> names(const Providers& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Entries()) out.push_back(e.SmsProviderName);
  return out;
}

// Sets only the name; the other fields keep their initial values, so the entries start without an
// error. The order given is kept, as the priorities are all equal and nothing here sorts them.
Providers providers(std::initializer_list<const char*> list) {
  std::vector<SmsProvider> entries;
  for (const char* n : list) entries.push_back({.SmsProviderName = n});
  return Providers(entries);
}

TEST(Providers, ShiftMovesTheHeadToTheEnd) {
  // A single provider stays at the head after a shift, so a caller cannot take a shift as proof
  // that another provider is next.
  Providers one = providers({"A"});
  one.Shift();
  EXPECT_EQ((std::vector<std::string>{"A"}), names(one));
  Providers two = providers({"A", "B"});
  two.Shift();
  EXPECT_EQ((std::vector<std::string>{"B", "A"}), names(two));
  Providers three = providers({"A", "B", "C"});
  // First() points into the list, so the mark is set on the entry itself and has to travel with it
  // to the end; a shift that moved only the names would leave the mark at the head.
  three.First()->LastError = Error("down");
  three.Shift();
  EXPECT_EQ((std::vector<std::string>{"B", "C", "A"}), names(three));
  EXPECT_TRUE(three.Entries()[2].LastError);
}

TEST(Providers, FirstIsTheEntryItselfAndProviderByNameACopy) {
  Providers empty;
  // An empty list gives a null pointer, which callers have to test before use.
  EXPECT_EQ(nullptr, empty.First());
  EXPECT_EQ(0u, empty.ProvidersWithoutErrors());

  Providers list = providers({"turbosms", "smsclub"});
  list.First()->LastError = Error("down");
  EXPECT_EQ(1u, list.ProvidersWithoutErrors());
  auto copy = list.ProviderByName("smsclub");
  ASSERT_TRUE(copy);
  // Changing the result must leave the list alone: the count of error-free providers stays 1. To
  // mark a provider for real, go through First().
  copy->LastError = Error("changed copy");
  EXPECT_EQ(1u, list.ProvidersWithoutErrors());
  // The lookup respects letter case, unlike the matching of keys in the settings text.
  EXPECT_FALSE(list.ProviderByName("TurboSMS"));
  list.ClearErrors();
  EXPECT_EQ(2u, list.ProvidersWithoutErrors());
}

TEST(SettingsLoad, CreatesTheFolderAndReportsAMissingFile) {
  test::TempDir dir;
  const auto folder = dir / "etc" / "kelvaro";
  // The first call creates both missing levels of the folder, then fails to open the file in it.
  // The folder problem and the file problem are reported in separate fields, so one can be set
  // without the other.
  const auto first = Load(folder);
  EXPECT_EQ(std::nullopt, first.folderWarning);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_FALSE(first.settings);
  EXPECT_EQ("open " + (folder / "settings.toml").string() + ": No such file or directory",
            first.settings.error().Message());

  // The folder exists by now, and that must not count as a warning on the second call.
  test::WriteFile(folder / "settings.toml", "PORT = 9");
  const auto loaded = Load(folder);
  EXPECT_EQ(std::nullopt, loaded.folderWarning);
  ASSERT_TRUE(loaded.settings);
  EXPECT_EQ(9, loaded.settings->Port());
  EXPECT_EQ(folder, loaded.settings->ConfigFolderPath());
}

TEST(SettingsLoad, FolderThatCannotBeCreatedIsAWarningThenTheReadFails) {
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folder below it has to
  // fail.
  test::WriteFile(dir / "file", "");
  const auto s = Load(dir / "file" / "kelvaro");
  ASSERT_TRUE(s.folderWarning);
  EXPECT_TRUE(s.folderWarning->starts_with("[Settings:initAppDirPath] - mkdir ")) << *s.folderWarning;
  // The warning does not end the load by itself; reading is still tried, and here it fails too
  // because the path cannot exist.
  EXPECT_FALSE(s.settings);
}

}  // namespace
}  // namespace kelvaro::settings

// The example settings file that the package ships: it loads, and each of its keys takes effect
// (a misspelt key would be ignored without a word).
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/temp_dir.h"

namespace kelvaro::settings {
namespace {

// The values are pinned one by one, so a change to the example file has to be made here too. Many
// differ from the defaults on purpose of the check: a polling frequency of 5 instead of 1 or a
// balance of 50 instead of 100 can only come from a key that was really read.
TEST(ExampleSettings, LoadsWithEveryValueItShows) {
  const auto parsed = Settings::Parse(test::ReadFile(KELVARO_EXAMPLE_SETTINGS), "/etc/kelvaro");
  // Must stop the test on failure, since the result is dereferenced next.
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const Settings& s = *parsed;
  EXPECT_EQ(8080, s.Port());
  EXPECT_EQ("127.0.0.1", s.HttpListenAddress()) << "this machine only, unless the administrator opens it";
  EXPECT_EQ("your-alert-api-key", s.AlertApiKey());
  EXPECT_EQ(5, s.AlertPollingFrequencySeconds());
  EXPECT_EQ(30, s.AlertTimeoutAfterErrorSeconds());
  // The list is ordered by priority, so index 0 is the entry with priority 1.
  ASSERT_EQ(2u, s.SmsProviders().size());
  EXPECT_EQ("turbosms", s.SmsProviders()[0].SmsProviderName);
  EXPECT_EQ(1, s.SmsProviders()[0].SmsProviderPriority);
  EXPECT_EQ("ALERT", s.SmsProviders()[0].SmsOriginator);
  EXPECT_EQ("your-turbosms-token", s.SmsProviders()[0].SmsApiKey);
  EXPECT_EQ("smsclub", s.SmsProviders()[1].SmsProviderName);
  EXPECT_EQ(2, s.SmsProviders()[1].SmsProviderPriority);
  EXPECT_EQ(50.0, s.MinimumSmsProviderBalance());
  EXPECT_EQ(std::chrono::minutes(10), s.SmsSendTimeoutAfterErrors());
  EXPECT_TRUE(s.NeedNotifyByEmail());
  EXPECT_TRUE(s.NeedNotifyByPush());
  EXPECT_EQ("smtp.example.org", s.SmtpHost());
  EXPECT_EQ(587, s.SmtpPort());
  EXPECT_EQ("kelvaro@example.org", s.SmtpUserName());
  EXPECT_EQ("your-smtp-password", s.SmtpPassword());
  EXPECT_EQ(std::vector<std::string>{"operator@example.org"}, s.SmtpReceivers());
  EXPECT_EQ("kelvaro-your-channel", s.PushNotificationChannel());
  // A period of 60 seconds is set, but without a URL the period alone does not enable the check.
  EXPECT_FALSE(s.HealthCheckEnabled()) << "off until an address is given";
  EXPECT_EQ(std::chrono::seconds(60), s.HealthCheckDuration());
  EXPECT_EQ("", s.SentryDsn());
  EXPECT_EQ("/var/lib/kelvaro/state.json", s.StateFile());
  EXPECT_EQ(std::chrono::minutes(10), s.StateMaxAge());
  EXPECT_TRUE(s.DeliveryReports());
  EXPECT_EQ(std::chrono::minutes(10), s.DeliveryCheck());
  EXPECT_TRUE(s.DeliveryResend());
  // Pair mode depends on ETCD_ENDPOINTS alone, which the example leaves commented out.
  EXPECT_FALSE(s.PairMode()) << "the example is a single node";
}

// Uncomments the base URL lines in memory and loads the result. The values shown must equal the
// built-in defaults, so an administrator who uncomments a line unchanged gets the same behaviour
// as before.
TEST(ExampleSettings, ShowsTheBaseUrlsCommentedOut) {
  std::string text = test::ReadFile(KELVARO_EXAMPLE_SETTINGS);
  for (const std::string key : {"ALERT_API_BASE_URL", "TURBOSMS_API_BASE_URL",
                                "SMSCLUB_API_BASE_URL", "PUSH_NOTIFICATION_BASE_URL"}) {
    // The leading newline ties the match to the start of a line, so a mention of the key inside
    // other text does not count.
    const size_t at = text.find("\n# " + key + " = ");
    ASSERT_NE(std::string::npos, at) << key << " is not shown commented out";
    // Position at is the newline, so at + 1 is the comment sign; erasing two characters drops it
    // and the blank, turning "# KEY = " into "KEY = ".
    text.erase(at + 1, 2);
  }
  const auto parsed = Settings::Parse(text, "/etc/kelvaro");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(kDefaultAlertApiBaseUrl, parsed->AlertApiBaseUrl());
  EXPECT_EQ(kDefaultTurboSmsApiBaseUrl, parsed->TurboSmsApiBaseUrl());
  EXPECT_EQ(kDefaultSmsClubApiBaseUrl, parsed->SmsClubApiBaseUrl());
  EXPECT_EQ(kDefaultPushNotificationBaseUrl, parsed->PushNotificationBaseUrl());
}

// All nine keys are uncommented before the single parse, so they are checked together, as a pair
// would use them.
TEST(ExampleSettings, ShowsThePairKeysCommentedOutAndTheyLoadAsShown) {
  std::string text = test::ReadFile(KELVARO_EXAMPLE_SETTINGS);
  for (const std::string key : {"ETCD_ENDPOINTS", "CLUSTER_NAME", "NODE_NAME", "LEADER_LEASE_SECONDS",
                                "ETCD_USERNAME", "ETCD_PASSWORD", "ETCD_CA_FILE", "ETCD_CERT_FILE", "ETCD_KEY_FILE"}) {
    const size_t at = text.find("\n# " + key + " = ");
    ASSERT_NE(std::string::npos, at) << key << " is not shown commented out";
    text.erase(at + 1, 2);
  }
  const auto parsed = Settings::Parse(text, "/etc/kelvaro");
  // Also proves that the uncommented lines are valid TOML with values of the right type and range.
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(parsed->PairMode());
  EXPECT_EQ((std::vector<std::string>{"http://10.0.0.11:2379", "http://10.0.0.12:2379", "http://10.0.0.13:2379"}),
            parsed->EtcdEndpoints());
  EXPECT_EQ("kelvaro", parsed->ClusterName());
  EXPECT_EQ("kelvaro-a", parsed->NodeName());
  // Ten seconds is the default lease as well, so the example shows what applies when the line
  // stays commented out.
  EXPECT_EQ(std::chrono::seconds(10), parsed->LeaderLease());
  EXPECT_EQ("kelvaro", parsed->EtcdUserName());
  EXPECT_EQ("your-etcd-password", parsed->EtcdPassword());
  EXPECT_EQ("/etc/kelvaro/etcd-ca.pem", parsed->EtcdCaFile());
  EXPECT_EQ("/etc/kelvaro/etcd-client.pem", parsed->EtcdCertFile());
  EXPECT_EQ("/etc/kelvaro/etcd-client.key", parsed->EtcdKeyFile());
  // Still top-level keys, not part of an SMS provider table.
  EXPECT_EQ(2u, parsed->SmsProviders().size());
}

}  // namespace
}  // namespace kelvaro::settings

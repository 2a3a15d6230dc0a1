/*
 * Feeds a Metrics object with events and reads them back in two ways: as the text exposition and
 * as the snapshot from Health(). Each test builds its own object on its own test clock, so counts
 * start from zero and stay separate. The tests cover cumulative histogram buckets, label escaping,
 * series that appear only once their value is known, and the difference between a good and a
 * failed state write.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include "support/step_clock.h"
#include "support/temp_dir.h"

namespace kelvaro::metrics {
namespace {

// The lines of `exposition` that begin with `prefix`, joined.
std::string linesOf(const std::string& exposition, const std::string& prefix) {
  // HELP and TYPE lines begin with #, so a prefix that starts with the metric's name leaves them
  // out. Only the start is matched: a prefix ending in `{` also keeps out families with a longer
  // name.
  std::string out;
  size_t start = 0;
  while (start < exposition.size()) {
    const size_t end = exposition.find('\n', start);
    const std::string line = exposition.substr(start, end - start);
    if (line.starts_with(prefix)) out += line + "\n";
    start = end + 1;
  }
  return out;
}

TEST(Metrics, HistogramBucketsAreCumulativeAndABoundIsInItsOwnBucket) {
  test::StepClock clock{{.start = test::LocalNoon(), .open = true}};
  Metrics metrics(clock);
  // 0.1 s is the first bound exactly; 0.3 s falls under 0.5; 1000 s is above every bound.
  for (const double seconds : {0.1, 0.3, 1000.0}) {
    metrics.RequestTook(Peer::kPush, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
  metrics.RequestTook(Peer::kNone, std::chrono::seconds(1));
  const std::string push = linesOf(metrics.Exposition(), "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\"");
  // Each bucket counts all requests up to its bound. The 0.1 s request is counted from le="0.1"
  // on, which shows that a bound includes its own value; 0.3 s joins at 0.5 and makes 2; 1000 s is
  // only in +Inf, which makes 3.
  EXPECT_EQ(
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.005\"} 0\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.01\"} 0\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.025\"} 0\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.05\"} 0\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.1\"} 1\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.25\"} 1\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"0.5\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"1\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"2.5\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"5\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"10\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"15\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"30\"} 2\n"
      "kelvaro_outbound_request_duration_seconds_bucket{peer=\"push\",le=\"+Inf\"} 3\n",
      push);
  EXPECT_EQ("kelvaro_outbound_request_duration_seconds_count{peer=\"push\"} 3\n",
            linesOf(metrics.Exposition(), "kelvaro_outbound_request_duration_seconds_count{peer=\"push\"}"));
  EXPECT_EQ("kelvaro_alert_to_sms_seconds_count 0\n", linesOf(metrics.Exposition(), "kelvaro_alert_to_sms_seconds_count"));
}

TEST(Metrics, ProviderNamesAreEscapedInLabelsAndEveryConfiguredProviderStartsAtZero) {
  test::StepClock clock{{.start = test::LocalNoon(), .open = true}};
  Metrics metrics(clock);
  // The first name holds the three characters that must be escaped in a label value: quote,
  // backslash and line feed. A raw line feed would break the series into two lines. The second
  // provider carries an error, which Health() gives back as its mark.
  settings::Providers providers({settings::SmsProvider{"tur\"bo\\sms\n", 1, "A", "k", std::nullopt},
                                 settings::SmsProvider{"smsclub", 2, "B", "k", Error("refused")}});
  metrics.ProvidersNow(providers);
  metrics.BalanceChecked("smsclub", Outcome::kOk, 12.5);
  const std::string text = metrics.Exposition();
  // No SMS was sent, yet both results of both providers are there with 0. smsclub comes first here
  // although its priority is 2, while the health snapshot below has it second.
  EXPECT_EQ(
      "kelvaro_sms_sends_total{provider=\"smsclub\",result=\"ok\"} 0\n"
      "kelvaro_sms_sends_total{provider=\"smsclub\",result=\"failed\"} 0\n"
      "kelvaro_sms_sends_total{provider=\"tur\\\"bo\\\\sms\\n\",result=\"ok\"} 0\n"
      "kelvaro_sms_sends_total{provider=\"tur\\\"bo\\\\sms\\n\",result=\"failed\"} 0\n",
      linesOf(text, "kelvaro_sms_sends_total{"));
  // Only smsclub had its balance checked, so the other provider has no line rather than a 0.
  EXPECT_EQ("kelvaro_provider_balance{provider=\"smsclub\"} 12.5\n", linesOf(text, "kelvaro_provider_balance{"));

  const HealthSnapshot health = metrics.Health();
  ASSERT_EQ(2u, health.Providers.size());
  EXPECT_EQ(std::nullopt, health.Providers[0].Mark);
  EXPECT_EQ(std::nullopt, health.Providers[0].Balance);
  EXPECT_EQ("refused", health.Providers[1].Mark);
  EXPECT_EQ(12.5, health.Providers[1].Balance);
}

TEST(Metrics, ActiveAlertsByTypeAreLeftOutUntilKnownThenGivenForEveryType) {
  test::StepClock clock{{.start = test::LocalNoon(), .open = true}};
  Metrics metrics(clock);
  EXPECT_EQ(std::string::npos, metrics.Exposition().find("kelvaro_alerts_active"));
  metrics.AlertsActive({12, 0, 0, 2, 0, 1});
  // The second call replaces the first instead of adding to it: AIR goes from 12 to 14, not 26,
  // and CHEMICAL from 2 back to 0 with its line kept.
  metrics.AlertsActive({14, 3, 0, 0, 0, 1});
  const std::string text = metrics.Exposition();
  const size_t from = text.find("# HELP kelvaro_alerts_active ");
  ASSERT_NE(std::string::npos, from) << text;
  EXPECT_EQ("# HELP kelvaro_alerts_active Regions under alert now, followed or not, by alert type.\n"
            "# TYPE kelvaro_alerts_active gauge\n"
            "kelvaro_alerts_active{type=\"AIR\"} 14\n"
            "kelvaro_alerts_active{type=\"ARTILLERY\"} 3\n"
            "kelvaro_alerts_active{type=\"URBAN_FIGHTS\"} 0\n"
            "kelvaro_alerts_active{type=\"CHEMICAL\"} 0\n"
            "kelvaro_alerts_active{type=\"NUCLEAR\"} 0\n"
            "kelvaro_alerts_active{type=\"UNKNOWN\"} 1\n",
            text.substr(from, text.find("# HELP", from + 1) - from));
}

TEST(Metrics, StateWritesAreCountedByResultAndTheLastWriteIsReported) {
  test::StepClock clock{{.start = test::LocalNoon(), .open = true}};
  Metrics metrics(clock);
  EXPECT_FALSE(metrics.Health().State);
  // Three writes follow: one good with 3 entries, two failed with 4. The counters become 1 and 2,
  // and the remembered number stays 3, because a failed write does not change what was last kept.
  metrics.StateKept("/var/lib/kelvaro/state.json", 2);
  metrics.StateWritten(3, "");
  metrics.StateWritten(4, "sync: No space left on device");
  metrics.StateWritten(4, "sync: No space left on device");
  const std::string text = metrics.Exposition();
  // Each series once, beside its family's HELP and TYPE lines.
  EXPECT_EQ("# HELP kelvaro_state_writes_total Writes of the state file that keeps the memory of alerts, by result.\n"
            "# TYPE kelvaro_state_writes_total counter\n"
            "kelvaro_state_writes_total{result=\"ok\"} 1\n"
            "kelvaro_state_writes_total{result=\"failed\"} 2\n",
            text.substr(text.find("# HELP kelvaro_state_writes_total"),
                        text.find('\n', text.find("kelvaro_state_writes_total{result=\"failed\"}")) + 1 -
                            text.find("# HELP kelvaro_state_writes_total")));
  const auto state = metrics.Health().State;
  ASSERT_TRUE(state);
  EXPECT_EQ("/var/lib/kelvaro/state.json", state->File);
  EXPECT_EQ(3u, state->Remembered) << "what the last good write held";
  EXPECT_EQ(clock.Now(), state->LastWrite);
  EXPECT_EQ("sync: No space left on device", state->WriteError);
  // A good write clears the earlier error and moves the remembered number on to 5.
  metrics.StateWritten(5, "");
  EXPECT_FALSE(metrics.Health().State->WriteError);
  EXPECT_EQ(5u, metrics.Health().State->Remembered);
}

}  // namespace
}  // namespace kelvaro::metrics

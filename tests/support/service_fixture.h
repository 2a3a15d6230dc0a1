#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "metrics/metrics.h"
#include "support/fake_http_server.h"
#include "restapi/utils.h"
#include "server/notify/notice_queue.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "support/step_clock.h"
#include "support/recording_error_tracker.h"
#include "support/text.h"
#include "support/waiting_sink.h"
#include "support/temp_dir.h"

namespace kelvaro::test {

// The outside world of the service on loopback: the alert service, both gateways and the push
// server, plus a console and log over strings, a fake clock and a fake tracker.
class ServiceFixture : public ::testing::Test {
 protected:
  // Settings pointing at the fakes, with `extra` TOML appended (providers and the like); a key that
  // `extra` sets replaces the fixture's. Operator notices go nowhere unless `extra` chooses a method.
  void configure(const std::string& extra) {
    std::string toml;
    const auto set = [&](const std::string& key, const std::string& value) {
      if (extra.find(key + " =") == std::string::npos) toml += key + " = " + value + "\n";
    };
    set("ALERT_API_BASE_URL", "\"" + alerts_.BaseUrl() + "\"");
    set("TURBOSMS_API_BASE_URL", "\"" + turbo_.BaseUrl() + "\"");
    set("SMSCLUB_API_BASE_URL", "\"" + club_.BaseUrl() + "\"");
    set("PUSH_NOTIFICATION_BASE_URL", "\"" + push_.BaseUrl() + "/\"");
    set("NOTIFICATION_METHODS", "[]");
    toml += extra;
    auto parsed = settings::Settings::Parse(toml, dir_.Path());
    ASSERT_TRUE(parsed) << parsed.error().Message();
    settings_ = *parsed;
    providers_ = settings::Providers(settings_.SmsProviders());
  }

  // Both gateways accept every send and report `turboBalance` / `clubBalance`.
  void gatewaysWork(double turboBalance = 500, const std::string& clubMoney = "500.00") {
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":0,"response_status":"OK"})"});
    turbo_.Reply("GET", "/user/balance.json",
                 {200, R"({"response_code":0,"response_result":{"balance":)" + std::to_string(turboBalance) + "}}"});
    club_.Reply("POST", "/sms/send", {200, R"({"success_request":{}})"});
    club_.Reply("GET", "/sms/balance",
                {200, R"({"success_request":{"info":{"money":")" + clubMoney + R"(","currency":"UAH"}}})"});
  }

  // Waits (10 seconds at most) until the operator notices posted so far have been sent.
  void noticesSent() { ASSERT_TRUE(notices_.WaitIdle(std::chrono::seconds(10))) << "operator notices still waiting"; }

  std::string errText() const { return errSink_.Text(); }
  std::string logText() const { return StripLogPrefixes(logSink_.Text()); }
  // The bodies of the SMS sends that reached `gateway`.
  static std::vector<std::string> sends(const FakeHttpServer& gateway, const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& r : gateway.Requests()) {
      if (r.method == "POST" && r.path == path) bodies.push_back(r.body);
    }
    return bodies;
  }

  TempDir dir_;
  FakeHttpServer alerts_, turbo_, club_, push_;
  settings::Settings settings_;
  settings::Providers providers_;
  storage::Storage storage_{dir_.Path()};
  std::istringstream in_;
  WaitingSink errSink_, logSink_;
  ProcessLog processLog_{logSink_};
  cli_utils::Console console_{errSink_, processLog_, in_};
  // Short, so that a gateway that hangs costs a test one second.
  restapi::RestClient rest_{processLog_, std::chrono::seconds(1)};
  StepClock clock_{{.start = LocalNoon(), .open = true}};
  RecordingErrorTracker tracker_;
  metrics::Metrics metrics_{clock_};
  // Last, so that it ends before anything its notices use.
  server::notify::NoticeQueue notices_{processLog_};
};

inline constexpr const char* kTwoProviders = R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "TURBO"
SMS_API_KEY = "turbo-key"
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "CLUB"
SMS_API_KEY = "club-key"
)";

}  // namespace kelvaro::test

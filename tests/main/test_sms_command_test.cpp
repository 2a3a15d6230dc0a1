/*
 * Sends a test SMS through the `test sms` command and checks both ends: what the fake servers
 * received and what the program printed. The servers accept what is posted to them until a test
 * sets another reply or a delivery fate. The test then writes settings that point at these servers
 * and runs the command. The exit status follows the outcome: 0 when the SMS was accepted or
 * delivered, 1 when it was refused, undelivered or left without a final status.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "support/fake_gateways.h"
#include "support/fake_http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro {
namespace {

using test::FakeHttpServer;
using test::RunInProcess;
using test::RunKelvaro;
using test::StripLogPrefixes;
using test::TempDir;
using test::WriteFile;

// `test sms` against fake gateways (and a fake error-tracking collector) named in the settings.
class TestSmsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":800,"response_status":"SUCCESS_MESSAGE_ACCEPTED"})"});
    club_.Reply("POST", "/sms/send", {200, R"({"success_request":{"info":{"1":"0501234567"}}})"});
    collector_.Reply("POST", "/api/42/envelope/", {200, R"({"id":"1"})"});
  }
  // smsclub is written first but has priority 2, and turbosms last with priority 1, so a test can
  // tell a choice by priority from a choice by position. Without an argument the DSN is empty and
  // nothing is reported.
  void settings(const std::string& sentryDsn = "") {
    WriteFile(folder_ / "settings.toml",
              "SENTRY_DSN = \"" + sentryDsn + "\"\n"
              "TURBOSMS_API_BASE_URL = \"" + turbo_.BaseUrl() + "\"\n"
              "SMSCLUB_API_BASE_URL = \"" + club_.BaseUrl() + "\"\n"
              "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"smsclub\"\nSMS_PROVIDER_PRIORITY = 2\n"
              "SMS_ORIGINATOR = \"ClubName\"\nSMS_API_KEY = \"club-secret\"\n"
              "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
              "SMS_ORIGINATOR = \"TurboName\"\nSMS_API_KEY = \"turbo-secret\"\n");
  }
  // The path names the project: a DSN ending in /42 makes the program post to /api/42/envelope/,
  // the path answered in SetUp.
  std::string collectorDsn(std::string_view key = "pubk3y") const {
    return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(collector_.Port()) + "/42";
  }

  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "etc" / "kelvaro";
  FakeHttpServer turbo_;
  FakeHttpServer club_;
  FakeHttpServer collector_;
};

TEST_F(TestSmsCommandTest, OneNumberGoesToTheFirstProviderWhateverTheFlagSays) {
  settings();
  // The flag is accepted but does not choose: turbosms gets the SMS although smsclub is named. A
  // second plain word, as in the next test, does pick the provider.
  const auto r = RunInProcess({"test", "sms", "--provider", "smsclub", "0501234567"}, folder_);
  EXPECT_EQ(0, r.exitStatus) << r.err;
  ASSERT_EQ(1u, turbo_.Requests().size());
  const auto request = turbo_.Requests()[0];
  EXPECT_EQ("/message/send.json", request.target);
  EXPECT_EQ(R"({"recipients":["0501234567"],"sms":{"sender":"TurboName","text":"Test sms message"}})", request.body);
  EXPECT_EQ(std::vector<std::string>{"Bearer turbo-secret"}, request.HeaderValues("Authorization"));
  EXPECT_TRUE(club_.Requests().empty());
  EXPECT_EQ("", r.out);
  const std::string log = StripLogPrefixes(r.err);
  EXPECT_TRUE(log.starts_with("-----> POST " + turbo_.BaseUrl() + "/message/send.json\n")) << log;
  // Both API keys contain "secret", so one search covers them.
  EXPECT_EQ(std::string::npos, log.find("secret")) << log;
}

TEST_F(TestSmsCommandTest, ASecondWordNamesTheProvider) {
  settings();
  const auto r = RunInProcess({"test", "sms", "0501234567", "smsclub"}, folder_);
  EXPECT_EQ(0, r.exitStatus) << r.err;
  ASSERT_EQ(1u, club_.Requests().size());
  EXPECT_EQ(R"({"phone":["0501234567"],"message":"Test sms message","src_addr":"ClubName"})", club_.Requests()[0].body);
  EXPECT_EQ(std::vector<std::string>{"Bearer club-secret"}, club_.Requests()[0].HeaderValues("Authorization"));
  EXPECT_TRUE(turbo_.Requests().empty());
}

// The program itself: the report must reach the collector before the process ends.
TEST_F(TestSmsCommandTest, ARefusalIsTheFatalLineAndReachesTheCollectorBeforeExit) {
  // The HTTP status stays 200; the refusal is only in the body, so the failure has to be read from
  // there.
  turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":1,"response_status":"NOT_ENOUGH_CREDITS"})"});
  settings();
  EXPECT_EQ(1, RunKelvaro({"test", "sms", "0501234567"}, folder_).exitStatus);
  EXPECT_TRUE(collector_.Requests().empty()) << "without a DSN nothing is reported";

  // Written anew with a DSN, so the second run differs from the first only in the reporting.
  settings(collectorDsn());
  const auto r = RunKelvaro({"test", "sms", "0501234567"}, folder_);
  EXPECT_EQ(1, r.exitStatus);
  const std::string log = StripLogPrefixes(r.err);
  EXPECT_TRUE(log.ends_with("}\nFailed to send sms - NOT_ENOUGH_CREDITS\nNOT_ENOUGH_CREDITS\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("secret")) << log;
  EXPECT_EQ(std::string::npos, log.find("pubk3y")) << log;

  // The log names the refusal twice, once as "Failed to send sms" and once as the fatal line, but
  // just one report is sent. The process has already ended here, so the report cannot have been
  // left for later.
  ASSERT_EQ(1u, collector_.Requests().size());
  const auto report = collector_.Requests()[0];
  EXPECT_EQ(std::vector<std::string>{"Sentry sentry_version=7, sentry_client=kelvaro/1.8.0, sentry_key=pubk3y"},
            report.HeaderValues("X-Sentry-Auth"));
  EXPECT_NE(std::string::npos, report.body.find(R"("value":"Failed to send sms - NOT_ENOUGH_CREDITS")")) << report.body;
}

TEST_F(TestSmsCommandTest, AMalformedDsnStopsTheProgramBeforeTheCommand) {
  // There is no user part before the host, and that is where the public key belongs.
  settings("https://127.0.0.1/42");
  const auto r = RunInProcess({"test", "sms", "0501234567"}, folder_);
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("invalid error-tracking DSN: missing public key\n", StripLogPrefixes(r.err));
  EXPECT_TRUE(turbo_.Requests().empty());
}

TEST_F(TestSmsCommandTest, WaitPrintsEachNumbersFinalStatus) {
  settings();
  test::FakeGateway gateway(turbo_, test::FakeGateway::Kind::kTurboSms);
  const struct {
    test::Fate fate;
    int exitStatus;
    std::string line;
    std::string fatal;
  } cases[] = {
      {test::Fate::kDelivered, 0, "0501234567: delivered (turbosms: Delivered)\n", ""},
      {test::Fate::kUndelivered, 1, "0501234567: undelivered (turbosms: Undelivered)\n",
       "SMS not delivered to 1 of 1 number(s)\n"},
      {test::Fate::kPending, 1, "0501234567: unknown (no final status after 10 min)\n",
       "SMS not delivered to 1 of 1 number(s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The same gateway serves all three runs, so the number gets its new fate before each.
    gateway.SetFate("0501234567", c.fate);
    const auto r = RunInProcess({"test", "sms", "--wait", "0501234567"}, folder_);
    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    const std::string log = StripLogPrefixes(r.err);
    EXPECT_TRUE(log.ends_with("Waiting for the delivery reports of turbosms (at most 10 min, Ctrl-C stops)...\n" +
                              c.line + c.fatal))
        << log;
  }
  // Delivered at the first look; never final: asked every 15 s for 10 minutes.
  EXPECT_EQ(1u + 1u + 40u, gateway.StatusRequests());
}

// The program itself, with the real clock: Ctrl-C ends the wait at once, and says what is known.
TEST_F(TestSmsCommandTest, CtrlCStopsTheWaitCleanly) {
  settings();
  test::FakeGateway gateway(turbo_, test::FakeGateway::Kind::kTurboSms);
  gateway.SetFate("0501234567", test::Fate::kPending);
  test::BackgroundKelvaro kelvaro({"test", "sms", "--wait", "0501234567"}, folder_, "/nonexistent/kelvaro.log");
  // The signal must not be sent before this line appears, or it could arrive while the program is
  // not yet waiting.
  ASSERT_TRUE(kelvaro.WaitForErr("Ctrl-C stops)...\n"));
  const auto started = std::chrono::steady_clock::now();
  kelvaro.Signal(SIGINT);
  const auto r = kelvaro.Finish(std::chrono::seconds(10));
  // Five seconds is well below the 15 s between two status requests, so a wait that slept on until
  // its next request would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_TRUE(StripLogPrefixes(r.err).ends_with("0501234567: still pending when the wait was stopped\n"
                                                "stopped before every SMS had a final status\n"))
      << r.err;
}

}  // namespace
}  // namespace kelvaro

/*
 * Drives one notifier against fake mail, push and gateway servers and checks how far a failure
 * text gets: log, tracker, e-mail, push. A test writes its settings and scripts the replies,
 * builds the notifier from them, then raises failures through CaptureExceptionAlert. Mail and push
 * go out on background tasks, so the tests wait, mostly with noticesSent(), before they count
 * requests or read a transcript. The log, error output and tracker belong to the fixture, which is
 * where the notifier's effects are read back.
 */
#include "server/notify/alert_notifier.h"

#include <gtest/gtest.h>

#include "restapi/alertapi/api_ukraine_alert.h"
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"
#include "restapi/smsapi/turbosms/turbo_sms_api.h"
#include "support/console_fixture.h"
#include "support/fake_smtp_server.h"
#include "support/service_fixture.h"
#include "support/text.h"

namespace kelvaro::server::notify {
namespace {

class AlertNotifierTest : public test::ServiceFixture {
 protected:
  // Call it after configure(), since it is built from settings_. Each call makes a new notifier,
  // so a test about repeats keeps one in a local and raises everything through that.
  AlertNotifier notifier() { return AlertNotifier(settings_, console_, tracker_, rest_, notices_, metrics_); }
};

TEST_F(AlertNotifierTest, RepeatedMessageIsOnlyLoggedWhateverTheSubject) {
  configure("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n");
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  AlertNotifier n = notifier();
  n.CaptureExceptionAlert("subject 1", "A");
  n.CaptureExceptionAlert("subject 2", "A");
  n.CaptureExceptionAlert("subject 1", "B");
  // Only the message directly before counts as a repeat. Of A, A, B, A the second A is merely
  // logged, though its subject differs, while this last one is reported and pushed again because B
  // came between: four log lines, three reports, three pushes.
  n.CaptureExceptionAlert("subject 1", "A");
  noticesSent();
  EXPECT_EQ("A\nA\nB\nA\n", logText());
  EXPECT_EQ((std::vector<std::string>{"A", "B", "A"}), tracker_.Reports());
  ASSERT_EQ(3u, push_.Count("POST", "/ops"));
  EXPECT_EQ(std::vector<std::string>{"subject 1"}, push_.Requests()[0].HeaderValues("Title"));
  EXPECT_EQ("", errText());
}

TEST_F(AlertNotifierTest, NoticeReachesMailAndPushOnceAndItsRepeatNeither) {
  // Started before configure(), because its port goes into the settings.
  test::FakeSmtpServer smtp(test::FakeSmtpBehaviour{});
  configure("NOTIFICATION_METHODS = [\"email\", \"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n"
            "SMTP_HOST = \"localhost\"\nSMTP_PORT = " + std::to_string(smtp.Port()) +
            "\nSMTP_USERNAME = \"kelvaro@example.org\"\nSMTP_RECEIVERS = [\"ops@example.org\"]\n");
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  AlertNotifier n = notifier();
  n.CaptureExceptionAlert("Kelvaro - Air Alert API failure", "status failed - busy");
  n.CaptureExceptionAlert("Kelvaro - Air Alert API failure", "status failed - busy");
  noticesSent();
  EXPECT_EQ(1, smtp.Connections());
  EXPECT_EQ(1u, push_.Count("POST", "/ops"));
  const std::string transcript = smtp.Transcript();
  EXPECT_NE(std::string::npos, transcript.find("RCPT TO:<ops@example.org>\r\n"));
  // Three line ends follow the last header: one closes it, one is the blank line that ends the
  // headers, and the third is an empty first line of the body. The lone dot ends the mail.
  EXPECT_NE(std::string::npos,
            transcript.find("Subject: Kelvaro - Air Alert API failure\r\nMIME-version: 1.0;\r\n"
                            "Content-Type: text/plain; charset=\"UTF-8\";\r\n\r\n\r\nstatus failed - busy\r\n.\r\n"))
      << transcript;
  EXPECT_EQ("", errText());
}

TEST_F(AlertNotifierTest, EmptyFirstMessageIsOnlyLogged) {
  configure("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n");
  notifier().CaptureExceptionAlert("s", "");
  noticesSent();
  // An empty text still costs a line in the log, here just its line feed.
  EXPECT_EQ("\n", logText());
  EXPECT_TRUE(tracker_.Reports().empty());
  EXPECT_TRUE(push_.Requests().empty());
}

TEST_F(AlertNotifierTest, FailedEmailIsPrintedAndThePushStillGoesOut) {
  // E-mail is selected but there is no receiver, and the push server refuses.
  configure("NOTIFICATION_METHODS = [\"email\", \"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n");
  push_.Reply("POST", "/ops", {500, "down"});
  notifier().CaptureExceptionAlert("s", "gateway failed");
  noticesSent();
  // The two channels go out on tasks of their own: either line may come first.
  const std::string err = errText();
  EXPECT_EQ(2u, test::CountOf(err, "\n")) << err;
  EXPECT_NE(std::string::npos, err.find("Can't send email - gateway failed\n")) << err;
  EXPECT_NE(std::string::npos, err.find("Can't send push notification - gateway failed\n")) << err;
  // The refused push was tried once and not repeated, and the failed mail did not hold it back.
  EXPECT_EQ(1u, push_.Count("POST", "/ops"));
}

TEST_F(AlertNotifierTest, PushGoesOutWhileSmtpHangsAndWhatIsLeftAtStopIsNamedInTheLog) {
  // Held by pointer so that the test can end the server midway, while a mail is still stuck in its
  // exchange with it.
  auto smtp = std::make_unique<test::FakeSmtpServer>(test::FakeSmtpBehaviour{.silent = true});
  configure("NOTIFICATION_METHODS = [\"email\", \"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n"
            "SMTP_HOST = \"localhost\"\nSMTP_PORT = " + std::to_string(smtp->Port()) +
            "\nSMTP_USERNAME = \"kelvaro@example.org\"\nSMTP_RECEIVERS = [\"ops@example.org\"]\n");
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  AlertNotifier n = notifier();
  n.CaptureExceptionAlert("Kelvaro - Air Alert API failure", "status failed - busy");
  n.CaptureExceptionAlert("Kelvaro - Sms Gateway API failure", "There are no sms providers to use anymore!!!");
  ASSERT_TRUE(push_.WaitForCount("POST", "/ops", 2)) << "the push waits behind the hung SMTP server";
  // Both pushes are out, so what keeps the queue busy is the mail.
  EXPECT_FALSE(notices_.WaitIdle(std::chrono::milliseconds(100)));

  notices_.AbandonAtStop();
  // Each notice is named once by its subject, even though its push had already arrived: the unsent
  // mail is enough to count as abandoned.
  EXPECT_EQ("status failed - busy\nThere are no sms providers to use anymore!!!\n"
            "Operator notice abandoned at stop - Kelvaro - Air Alert API failure\n"
            "Operator notice abandoned at stop - Kelvaro - Sms Gateway API failure\n",
            logText());
  // A notice raised after the stop's grace is not sent but named all the same.
  n.CaptureExceptionAlert("Kelvaro - Sms Gateway Balance failure", "low");
  EXPECT_TRUE(logText().ends_with("low\nOperator notice abandoned at stop - Kelvaro - Sms Gateway Balance failure\n"))
      << logText();
  // Two mails were due but only one connection was made: the second waited behind the hung one and
  // was never begun.
  EXPECT_EQ(1, smtp->Connections());
  smtp.reset();  // the hung exchange ends now, not at its time limit
  noticesSent();
  // Counted after the wait, so a push for the late notice would show up here as a third.
  EXPECT_EQ(2u, push_.Count("POST", "/ops"));
}

TEST_F(AlertNotifierTest, PeerTextReachesTheOperatorsAsSentButForgesNoLine) {
  // The three places where a peer's own text becomes a failure notice: the TurboSMS balance status,
  // the SMSClub money text and an alert record's time text, each with a forged log line in it.
  const std::string forged = "\\n" + std::string(test::kForgedLine);  // as JSON writes a line feed
  configure("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n" + std::string(test::kTwoProviders));
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  // The raw string is closed and reopened around the forged text, whose backslash and n reach the
  // JSON parser as an escape and come out as a real line feed.
  turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":1,"response_status":"LOW)" + forged + R"("})"});
  club_.Reply("GET", "/sms/balance",
              {200, R"({"success_request":{"info":{"money":"1)" + forged + R"(","currency":"UAH"}}})"});
  alerts_.Reply("GET", "/api/v3/alerts", {200, R"([{"regionId":"9","lastUpdate":"x)" + forged + R"("}])"});

  const settings::SmsProvider turbo = settings_.SmsProviders().at(0);
  const settings::SmsProvider club = settings_.SmsProviders().at(1);
  const auto turboBalance = restapi::smsapi::turbosms::TurboSmsApi(rest_, turbo_.BaseUrl(), turbo).Balance();
  const auto clubBalance = restapi::smsapi::smsclubmobi::SmsClubMobiApi(rest_, club_.BaseUrl(), club).Balance();
  const restapi::alertapi::ApiUkraineAlert alertApi(rest_, alerts_.BaseUrl(), "key");
  const auto alerts = alertApi.Alerts();
  // All three calls have to fail, as the texts below are read from their errors.
  ASSERT_TRUE(turboBalance.error && clubBalance.error && !alerts);

  // The forged line in its decoded form, with a real line feed, as the errors should hold it.
  const std::string line = "\n" + std::string(test::kForgedLine);
  const std::string texts[] = {
      turboBalance.error->Message(),
      clubBalance.error->Message(),
      alertApi.AlertsUrl() + " failed -" + alerts.error().Message(),
  };
  AlertNotifier n = notifier();
  for (const std::string& text : texts) {
    // The error carries the peer's text as received.
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    // Error output and log are separate ways out for the same text, so both are used here and both
    // are searched below.
    console_.PrintError(Error(text));
    n.CaptureExceptionAlert("Kelvaro - Sms Gateway API failure", text);
  }
  noticesSent();
  EXPECT_FALSE(test::HoldsForgedLine(logSink_.Text())) << logSink_.Text();
  EXPECT_FALSE(test::HoldsForgedLine(errText())) << errText();
  // The three texts differ from one another, so none is dropped as a repeat.
  ASSERT_EQ(3u, push_.Count("POST", "/ops"));
  // The push body keeps the line feed unchanged; only the log and the error output must not show
  // it as a line of its own.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(texts[i], push_.Requests()[i].body);
}

TEST_F(AlertNotifierTest, TheMailOfAMultiLineErrorHasItsLinesDotStuffed) {
  test::FakeSmtpServer smtp(test::FakeSmtpBehaviour{});
  configure("NOTIFICATION_METHODS = [\"email\"]\nSMTP_HOST = \"localhost\"\nSMTP_PORT = " +
            std::to_string(smtp.Port()) +
            "\nSMTP_USERNAME = \"kelvaro@example.org\"\nSMTP_RECEIVERS = [\"ops@example.org\"]\n");
  // A gateway's non-200 reply, as the REST layer gives it: the body as received.
  turbo_.Reply("POST", "/message/send.json", {502, "<html>\r\n.hidden\nBad Gateway\n</html>", "text/html"});
  const settings::SmsProvider provider{"turbosms", 1, "K", "key", std::nullopt};
  const auto sent =
      restapi::smsapi::turbosms::TurboSmsApi(rest_, turbo_.BaseUrl(), provider).SendSms({"0501234567"}, "x");
  ASSERT_FALSE(sent);
  notifier().CaptureExceptionAlert("Kelvaro - Sms Gateway API failure", sent.error().Message());
  noticesSent();
  // In SMTP a line holding only a dot ends the mail, so a leading dot is doubled: ".hidden"
  // travels as "..hidden". Bare line feeds in the reply become CR LF as well.
  EXPECT_NE(std::string::npos, smtp.Transcript().find("\r\n\r\n<html>\r\n..hidden\r\nBad Gateway\r\n</html>\r\n.\r\n"))
      << smtp.Transcript();
  EXPECT_EQ("", errText());
}

TEST_F(AlertNotifierTest, NeitherMethodMeansLogAndReportOnly) {
  // NOTIFICATION_METHODS is left out, so naming a push channel alone does not turn push on.
  configure("PUSH_NOTIFICATION_CHANNEL = \"ops\"\n");
  notifier().CaptureExceptionAlert("s", "m");
  noticesSent();
  EXPECT_EQ("m\n", logText());
  EXPECT_EQ(std::vector<std::string>{"m"}, tracker_.Reports());
  EXPECT_TRUE(push_.Requests().empty());
}

}  // namespace
}  // namespace kelvaro::server::notify

#include "server/alert_notifier.h"

#include <gtest/gtest.h>

#include "support/fake_smtp_server.h"
#include "support/service_fixture.h"

namespace kelvaro::server {
namespace {

class AlertNotifierTest : public test::ServiceFixture {
 protected:
  AlertNotifier notifier() { return AlertNotifier(settings_, console_, tracker_, rest_, notices_, metrics_); }
};

TEST_F(AlertNotifierTest, RepeatedMessageIsOnlyLoggedWhateverTheSubject) {
  configure("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n");
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  AlertNotifier n = notifier();
  n.CaptureExceptionAlert("subject 1", "A");
  n.CaptureExceptionAlert("subject 2", "A");
  n.CaptureExceptionAlert("subject 1", "B");
  n.CaptureExceptionAlert("subject 1", "A");
  noticesSent();
  EXPECT_EQ("A\nA\nB\nA\n", logText());
  EXPECT_EQ((std::vector<std::string>{"A", "B", "A"}), tracker_.Reports());
  ASSERT_EQ(3u, push_.Count("POST", "/ops"));
  EXPECT_EQ(std::vector<std::string>{"subject 1"}, push_.Requests()[0].HeaderValues("Title"));
  EXPECT_EQ("", errText());
}

TEST_F(AlertNotifierTest, NoticeReachesMailAndPushOnceAndItsRepeatNeither) {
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
  EXPECT_EQ("Can't send email - gateway failed\nCan't send push notification - gateway failed\n", errText());
  EXPECT_EQ(1u, push_.Count("POST", "/ops"));
}

TEST_F(AlertNotifierTest, NeitherMethodMeansLogAndReportOnly) {
  configure("PUSH_NOTIFICATION_CHANNEL = \"ops\"\n");
  notifier().CaptureExceptionAlert("s", "m");
  noticesSent();
  EXPECT_EQ("m\n", logText());
  EXPECT_EQ(std::vector<std::string>{"m"}, tracker_.Reports());
  EXPECT_TRUE(push_.Requests().empty());
}

}  // namespace
}  // namespace kelvaro::server

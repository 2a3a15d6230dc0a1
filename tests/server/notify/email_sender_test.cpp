#include "server/notify/email_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_smtp_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::server::notify {
namespace {

using test::FakeSmtpServer;
using test::kAuthLine;
using test::kTestEmailData;
using test::TempDir;

constexpr std::string_view kPassword = "s3cret";

class EmailSenderTest : public ::testing::Test {
 protected:
  // Points the sender at the SMTP server `host`:`port` (no SMTP_PORT key for a negative port).
  // `user` goes into TOML as it stands, so it may carry TOML escapes.
  void configure(std::string_view host, int port, std::string_view user = "robot@example.org",
                 std::string_view password = kPassword) {
    std::string toml = "SMTP_HOST = \"" + std::string(host) + "\"\n";
    if (port >= 0) toml += "SMTP_PORT = " + std::to_string(port) + "\n";
    toml += "SMTP_USERNAME = \"" + std::string(user) + "\"\nSMTP_PASSWORD = \"" + std::string(password) + "\"\n";
    auto parsed = settings::Settings::Parse(toml, dir_.Path());
    ASSERT_TRUE(parsed.has_value()) << toml;
    settings_ = std::move(*parsed);
  }

  // Sends with the configured settings; gives kSent or the error text.
  std::string send(const std::vector<std::string>& receivers, std::string_view subject = "S",
                   std::string_view body = "B") {
    const auto result = EmailSender(settings_).SendEmail(receivers, subject, body);
    return result ? std::string(kSent) : result.error().Message();
  }

  static constexpr std::string_view kSent = "(sent)";
  TempDir dir_;
  settings::Settings settings_;
};

// Whether this machine has an IPv6 loopback to listen on.
bool haveIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(EmailSenderTest, ABracketedIpv6HostIsReachedWhileTheLoginStaysBoundToItAsWritten) {
  if (!haveIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  // The server is known as "::1", this machine: after HELO the mail goes out without a login.
  FakeSmtpServer helo({.bindAddress = "::1", .rejectEhlo = true});
  configure("[::1]", helo.Port());
  ASSERT_EQ(kSent, send({"ops@example.org"}, "Test email", "Test email message"));
  EXPECT_EQ("EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<robot@example.org>\r\nRCPT TO:<ops@example.org>\r\n"
            "DATA\r\n" + std::string(kTestEmailData) + "QUIT\r\n",
            helo.Transcript());

  // After EHLO the PLAIN login is bound to "[::1]" as written, which is not the server's name: the
  // credentials never leave.
  FakeSmtpServer ehlo({.bindAddress = "::1"});
  configure("[::1]", ehlo.Port());
  EXPECT_EQ("wrong host name", send({"ops@example.org"}));
  EXPECT_EQ("EHLO localhost\r\nQUIT\r\n", ehlo.Transcript());

  // Written without brackets, the name and the binding agree and the login goes out in clear text
  // to this machine.
  FakeSmtpServer plain({.bindAddress = "::1"});
  configure("::1", plain.Port());
  ASSERT_EQ(kSent, send({"ops@example.org"}));
  EXPECT_NE(std::string::npos, plain.Transcript().find(kAuthLine)) << plain.Transcript();

  // Nothing listens: the error names the address with its brackets.
  const int port = test::FreePort();
  configure("[::1]", port);
  EXPECT_TRUE(send({"ops@example.org"}).starts_with("smtp: cannot connect to [::1]:" + std::to_string(port) + ": "));
}

TEST_F(EmailSenderTest, TestEmailGoesOutAsTheExactMessage) {
  FakeSmtpServer server({});
  // Reached as "localhost", the PLAIN login may go without TLS.
  configure("localhost", server.Port());
  ASSERT_EQ(kSent, send({"ops@example.org"}, "Test email", "Test email message"));
  EXPECT_EQ("EHLO localhost\r\n" + std::string(kAuthLine) +
                "MAIL FROM:<robot@example.org>\r\n"
                "RCPT TO:<ops@example.org>\r\n"
                "DATA\r\n" +
                std::string(kTestEmailData) + "QUIT\r\n",
            server.Transcript());
}

TEST_F(EmailSenderTest, ContentTypeFollowsTheExactDoctypeText) {
  struct Case {
    std::string body;
    std::string subtype;
  };
  const Case cases[] = {
      {"<html><body>alert</body></html>", "plain"},
      {"Report follows\n<!DOCTYPE html><html></html>", "html"},
      {"<!doctype html><html></html>", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeSmtpServer server({});
    configure("localhost", server.Port());
    ASSERT_EQ(kSent, send({"ops@example.org"}, "S", c.body));
    EXPECT_NE(std::string::npos,
              server.Transcript().find("DATA\r\nSubject: S\r\nMIME-version: 1.0;\r\nContent-Type: text/" + c.subtype +
                                       "; charset=\"UTF-8\";\r\n\r\n\r\n"));
  }
}

TEST_F(EmailSenderTest, RefusalsBeforeAnyConnection) {
  FakeSmtpServer server({});
  struct Case {
    std::string host;
    std::string user;
    std::vector<std::string> receivers;
    std::string error;
  };
  const Case cases[] = {
      {"", "robot@example.org", {}, "no email receivers"},
      {"", "robot@example.org", {"ops@example.org"}, "invalid smtp. Check smtp port or host"},
      {"localhost",
       "robot@example.org\\r\\nRCPT TO:<x@example.org>",
       {"ops@example.org"},
       "smtp: A line must not contain CR or LF"},
      {"localhost",
       "robot@example.org",
       {"ops@example.org", "b@example.org\nDATA"},
       "smtp: A line must not contain CR or LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + std::to_string(c.receivers.size()));
    configure(c.host, server.Port(), c.user);
    EXPECT_EQ(c.error, send(c.receivers));
  }
  EXPECT_EQ(0, server.Connections());
}

TEST_F(EmailSenderTest, MissingPortFailsAtTheConnection) {
  configure("127.0.0.1", -1);
  const std::string error = send({"ops@example.org"});
  EXPECT_TRUE(error.starts_with("smtp: cannot connect to 127.0.0.1:0: ")) << error;
}

// The program's `test email`, end to end.
class TestEmailCommandTest : public EmailSenderTest {
 protected:
  test::ProgramResult runTestEmail(const FakeSmtpServer& server) {
    const auto folder = dir_ / "etc";
    std::filesystem::create_directories(folder);
    test::WriteFile(folder / "settings.toml",
                       "SMTP_HOST = \"localhost\"\nSMTP_PORT = " + std::to_string(server.Port()) +
                           "\nSMTP_USERNAME = \"robot@example.org\"\nSMTP_PASSWORD = \"s3cret\"\n");
    return test::RunInProcess({"test", "email", "ops@example.org"}, folder);
  }
};

TEST_F(TestEmailCommandTest, SendsTheTestMessage) {
  FakeSmtpServer server({});
  const auto r = runTestEmail(server);
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos,
            server.Transcript().find("RCPT TO:<ops@example.org>\r\nDATA\r\n" + std::string(kTestEmailData)))
      << server.Transcript();
}

TEST_F(TestEmailCommandTest, RefusalIsTheFatalLine) {
  FakeSmtpServer server({.refusedRecipient = "ops@example.org"});
  const auto r = runTestEmail(server);
  EXPECT_EQ(1, r.exitStatus);
  EXPECT_EQ("550 5.1.1 no such user\n", test::StripLogPrefixes(r.err));
  EXPECT_EQ(std::string::npos, server.Transcript().find("DATA"));
}

}  // namespace
}  // namespace kelvaro::server::notify

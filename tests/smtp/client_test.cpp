#include "smtp/client.h"

#include <gtest/gtest.h>

#include "support/fake_smtp_server.h"
#include "smtp/message.h"
#include "support/temp_dir.h"

namespace kelvaro::smtp {
namespace {

using test::FakeSmtpServer;
using test::kAuthLine;
using test::kTestEmailData;
using test::TempDir;

constexpr std::string_view kSent = "(sent)";

// A mail from robot@example.org (password "s3cret") through `host`:`port`.
Mail mailTo(std::string host, uint16_t port, std::vector<std::string> receivers,
            std::string message = ComposeMessage("S", "plain", "B")) {
  return Mail{.host = std::move(host),
              .port = std::to_string(port),
              .userName = "robot@example.org",
              .password = "s3cret",
              .receivers = std::move(receivers),
              .message = std::move(message)};
}

// Must stay in step with kTestEmailData, which the transcripts expect right after DATA as the form
// this message takes on the wire.
std::string testEmail() { return ComposeMessage("Test email", "plain", "Test email message"); }

// Sends `mail`; gives kSent or the error text.
std::string send(const Mail& mail, const ConnectionOptions& options = {}) {
  // Success and failure both become a string, so one EXPECT_EQ covers either, and an unexpected
  // failure prints the error text instead of a bare false.
  const auto result = SendMail(mail, options);
  return result ? std::string(kSent) : result.error().Message();
}

// Checks the login of `mail`; gives kLoggedIn or the error text.
constexpr std::string_view kLoggedIn = "(logged in)";
std::string checkLogin(const Mail& mail, const ConnectionOptions& options = {}) {
  const auto result = CheckLogin(mail, options);
  return result ? std::string(kLoggedIn) : result.error().Message();
}

TEST(SmtpClient, ExtensionsRecipientOrderDotStuffingAndLineEnds) {
  FakeSmtpServer server({.advertise8BitMime = true, .advertiseSmtpUtf8 = true});
  // The dot after the lone CR matters: "bare\r.cr" has to arrive as "bare", CR LF, "..cr", so dots
  // must be doubled with lone CRs counted as line ends too.
  const Mail mail = mailTo("127.0.0.1", server.Port(), {"a@example.org", "b@example.org"},
                           ComposeMessage("Звіт", "plain", ".hidden\n..two\r\nbare\r.cr\nend"));
  // Stops the test here on failure, since the transcript checks below make sense for a finished
  // exchange.
  ASSERT_EQ(kSent, send(mail));
  const std::string transcript = server.Transcript();
  EXPECT_NE(std::string::npos, transcript.find("MAIL FROM:<robot@example.org> BODY=8BITMIME SMTPUTF8\r\n"
                                               "RCPT TO:<a@example.org>\r\n"
                                               "RCPT TO:<b@example.org>\r\n"
                                               "DATA\r\n"
                                               "Subject: Звіт\r\n"))
      << transcript;
  // Dots doubled at line starts, every line end CR LF (a lone CR included), a final line end added.
  EXPECT_NE(std::string::npos,
            transcript.find("\r\n\r\n\r\n..hidden\r\n...two\r\nbare\r\n..cr\r\nend\r\n.\r\nQUIT\r\n"))
      << transcript;
}

TEST(SmtpClient, RepliesAreReadWholeAndCheckedForForm) {
  struct Case {
    std::string greeting;
    std::string outcome;
  };
  // In an error text the code stands once and the lines are joined by spaces, as the 554 case
  // shows. A code that changes within one reply, 220 and then 250, makes the line malformed.
  const Case cases[] = {
      {"220-mail.example.org ESMTP\r\n220-no UCE\r\n220 welcome\r\n", std::string(kSent)},
      {"554-5.3.2 too busy\r\n554 5.3.2 come back later\r\n", "554 5.3.2 too busy 5.3.2 come back later"},
      {"554 \x1b[31mbusy\r\n", "554 \x1b[31mbusy"},
      {"hello\r\n", "smtp: malformed line in the greeting: hello"},
      {"220-first\r\n250 second\r\n", "smtp: malformed line in the greeting: 250 second"},
      // A line may take 64 KiB with its line end, not a byte more.
      {"220 " + std::string(64 * 1024 - 6, 'x') + "\r\n", std::string(kSent)},
      {"220 " + std::string(64 * 1024 - 5, 'x') + "\r\n", "smtp: overlong line in the greeting"},
  };
  for (const Case& c : cases) {
    // Two greetings are about 64 KiB long, so the trace shows their first 40 characters.
    SCOPED_TRACE(c.greeting.substr(0, 40));
    FakeSmtpServer server({.greeting = c.greeting});
    EXPECT_EQ(c.outcome, send(mailTo("localhost", server.Port(), {"ops@example.org"})));
  }
}

TEST(SmtpClient, LineBreakInTheSenderOrAReceiverStopsBeforeConnecting) {
  // One server serves both cases, so the single connection count at the end covers them together.
  FakeSmtpServer server({});
  struct Case {
    std::string user;
    std::vector<std::string> receivers;
  };
  // A lone LF is refused just like CR LF, and the second case puts it in the last receiver: the
  // whole list has to be checked before the client connects.
  const Case cases[] = {
      {"robot@example.org\r\nRCPT TO:<x@example.org>", {"ops@example.org"}},
      {"robot@example.org", {"ops@example.org", "b@example.org\nDATA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.receivers.back());
    Mail mail = mailTo("localhost", server.Port(), c.receivers);
    mail.userName = c.user;
    EXPECT_EQ("smtp: A line must not contain CR or LF", send(mail));
  }
  EXPECT_EQ(0, server.Connections());
}

TEST(SmtpClient, NoLoginWithoutTlsToAnotherMachineNorWithoutAuth) {
  // 127.0.0.2 reaches this machine but is not one of the names the login may go to in clear text.
  FakeSmtpServer remote({.bindAddress = "127.0.0.2"});
  // The client still connects and says EHLO, because the server's answer decides whether TLS is on
  // offer. It then leaves with QUIT, before any AUTH line could carry the password in clear text.
  EXPECT_EQ("unencrypted connection", send(mailTo("127.0.0.2", remote.Port(), {"ops@example.org"})));
  EXPECT_EQ("EHLO localhost\r\nQUIT\r\n", remote.Transcript());

  FakeSmtpServer noAuth({.advertiseAuth = false});
  // Empty credentials do not turn the login off: without AUTH on offer the mail is refused even on
  // localhost.
  Mail anonymous = mailTo("localhost", noAuth.Port(), {"ops@example.org"});
  anonymous.userName = "";
  anonymous.password = "";
  EXPECT_EQ("smtp: server doesn't support AUTH", send(anonymous));
  EXPECT_EQ("EHLO localhost\r\nQUIT\r\n", noAuth.Transcript());
}

TEST(SmtpClient, RejectedEhloFallsBackToHeloWithoutLoginOnThisMachineOnly) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    FakeSmtpServer server({.rejectEhlo = true});
    // After HELO no AUTH line follows, yet the mail goes through. Comparing the whole transcript
    // also proves that no login was tried.
    ASSERT_EQ(kSent, send(mailTo(host, server.Port(), {"ops@example.org"}, testEmail())));
    EXPECT_EQ("EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<robot@example.org>\r\nRCPT TO:<ops@example.org>\r\n"
              "DATA\r\n" + std::string(kTestEmailData) + "QUIT\r\n",
              server.Transcript());
  }

  // 127.0.0.2 reaches this machine under a name that is not one of the local ones: nothing is sent.
  const std::string refused = "smtp: server refused EHLO, so no TLS and no login are possible";
  // HELO is still sent before the client gives up, so the fallback itself works here; what is
  // refused is going on to MAIL FROM without a login on a host that is not local.
  FakeSmtpServer remote({.bindAddress = "127.0.0.2", .rejectEhlo = true});
  EXPECT_EQ(refused, send(mailTo("127.0.0.2", remote.Port(), {"ops@example.org"}, testEmail())));
  EXPECT_EQ("EHLO localhost\r\nHELO localhost\r\nQUIT\r\n", remote.Transcript());
  FakeSmtpServer remoteCheck({.bindAddress = "127.0.0.2", .rejectEhlo = true});
  EXPECT_EQ(refused, checkLogin(mailTo("127.0.0.2", remoteCheck.Port(), {"ops@example.org"})));
  EXPECT_EQ("EHLO localhost\r\nHELO localhost\r\nQUIT\r\n", remoteCheck.Transcript());
}

TEST(SmtpClient, ServerRefusalsEndTheExchangeWithTheReply) {
  FakeSmtpServer server({.refusedRecipient = "ghost@example.org"});
  EXPECT_EQ("550 5.1.1 no such user",
            send(mailTo("localhost", server.Port(), {"ops@example.org", "ghost@example.org", "third@example.org"})));
  const std::string transcript = server.Transcript();
  // Compares the tail alone, as the greeting exchange and the login come before it.
  EXPECT_TRUE(transcript.ends_with("RCPT TO:<ops@example.org>\r\nRCPT TO:<ghost@example.org>\r\nQUIT\r\n"))
      << transcript;

  FakeSmtpServer refusesLogin({.refuseAuth = true});
  EXPECT_EQ("535 5.7.8 Authentication credentials invalid",
            send(mailTo("localhost", refusesLogin.Port(), {"ops@example.org"})));
  EXPECT_EQ("EHLO localhost\r\n" + std::string(kAuthLine) + "QUIT\r\n", refusesLogin.Transcript());
}

TEST(SmtpClient, CheckLoginEndsWithQuitRightAfterTheLogin) {
  // The receivers are not used: not even one holding a line break stops the check.
  FakeSmtpServer server({});
  EXPECT_EQ(kLoggedIn, checkLogin(mailTo("localhost", server.Port(), {"ops@example.org\r\nDATA"})));
  EXPECT_EQ("EHLO localhost\r\n" + std::string(kAuthLine) + "QUIT\r\n", server.Transcript());

  // A refused login gives the same error text and transcript as in send, so a caller of either
  // function sees the server's own reply.
  FakeSmtpServer refusesLogin({.refuseAuth = true});
  EXPECT_EQ("535 5.7.8 Authentication credentials invalid",
            checkLogin(mailTo("localhost", refusesLogin.Port(), {"ops@example.org"})));
  EXPECT_EQ("EHLO localhost\r\n" + std::string(kAuthLine) + "QUIT\r\n", refusesLogin.Transcript());

  FakeSmtpServer remote({.bindAddress = "127.0.0.2"});
  EXPECT_EQ("unencrypted connection", checkLogin(mailTo("127.0.0.2", remote.Port(), {"ops@example.org"})));
  EXPECT_EQ("EHLO localhost\r\nQUIT\r\n", remote.Transcript());
}

TEST(SmtpClient, ServerClosingMidwayIsNamed) {
  // The error names the command whose reply was awaited, which tells this apart from a connection
  // lost elsewhere in the exchange.
  FakeSmtpServer server({.closeOnCommand = "MAIL"});
  EXPECT_EQ("smtp: the server closed the connection while we waited for the reply to MAIL FROM",
            send(mailTo("localhost", server.Port(), {"ops@example.org"})));
}

TEST(SmtpClient, SilentServerTimesOut) {
  FakeSmtpServer server({.silent = true});
  // In SMTP the server speaks first. With no greeting the client has to run into the timeout, set
  // to 300 ms here to keep the test quick, without having sent a byte.
  EXPECT_EQ("smtp: timed out waiting for the server after 300ms",
            send(mailTo("localhost", server.Port(), {"ops@example.org"}), {.timeout = std::chrono::milliseconds(300)}));
  EXPECT_EQ(1, server.Connections());
  EXPECT_EQ("", server.Transcript());
}

// Sessions under STARTTLS, each trusting only the certificate that its test made.
class SmtpClientTls : public ::testing::Test {
 protected:
  // A certificate for the given names, trusted by nobody but the tests that pass it as a CA.
  void makeCertificate(std::string_view altNames) { test::WriteSelfSignedCertificate(altNames, cert_, key_); }
  // The certificate is self-signed, so the same file serves as its own CA. Call makeCertificate
  // first, or the path names a file that does not exist yet.
  ConnectionOptions trustingTheCertificate() const { return {.trust = {.extraCaFile = cert_}}; }

  // Must stay declared before cert_ and key_: members are initialised in this order, and both
  // paths are built from dir_.
  TempDir dir_;
  std::filesystem::path cert_ = dir_ / "cert.pem";
  std::filesystem::path key_ = dir_ / "key.pem";
};

TEST_F(SmtpClientTls, StartTlsThenLoginToAnotherMachine) {
  makeCertificate("DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  // The loop variable is a std::string, so the comparison with "localhost" below compares text and
  // not pointers.
  for (const std::string host : {"127.0.0.2", "localhost"}) {
    SCOPED_TRACE(host);
    FakeSmtpServer server({.bindAddress = host == "localhost" ? "127.0.0.1" : host,
                           .advertiseStartTls = true,
                           .certificateFile = cert_,
                           .keyFile = key_});
    EXPECT_EQ(kSent, send(mailTo(host, server.Port(), {"ops@example.org"}, testEmail()), trustingTheCertificate()));
    // EHLO comes twice because a client has to ask again once TLS is up: what the server announced
    // in clear text no longer counts. The AUTH line follows the second one.
    EXPECT_EQ("EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\n" + std::string(kAuthLine) +
                  "MAIL FROM:<robot@example.org>\r\nRCPT TO:<ops@example.org>\r\nDATA\r\n" +
                  std::string(kTestEmailData) + "QUIT\r\n",
              server.Transcript());
  }
}

TEST_F(SmtpClientTls, CheckLoginGoesUnderTlsBeforeTheLogin) {
  makeCertificate("IP:127.0.0.2");
  FakeSmtpServer server(
      {.bindAddress = "127.0.0.2", .advertiseStartTls = true, .certificateFile = cert_, .keyFile = key_});
  // An empty receiver list is fine for a login check, which ends before any RCPT TO.
  EXPECT_EQ(kLoggedIn, checkLogin(mailTo("127.0.0.2", server.Port(), {}), trustingTheCertificate()));
  EXPECT_EQ("EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\n" + std::string(kAuthLine) + "QUIT\r\n",
            server.Transcript());
}

TEST_F(SmtpClientTls, CertificateNotTrustedOrNotForTheHostStopsBeforeLogin) {
  struct Case {
    std::string altNames;
    bool trusted;
    std::string reason;
  };
  // Each case breaks one condition and keeps the other: a trusted certificate for a wrong name,
  // then the right name without trust. Either must be enough to fail.
  const Case cases[] = {
      {"DNS:mail.example.org", true, "certificate verify failed: the certificate is not valid for 127.0.0.2"},
      {"IP:127.0.0.2", false, "certificate verify failed: self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.altNames);
    // Writes to the same two paths in each round, so it has to run before the server is given
    // them.
    makeCertificate(c.altNames);
    FakeSmtpServer server(
        {.bindAddress = "127.0.0.2", .advertiseStartTls = true, .certificateFile = cert_, .keyFile = key_});
    const ConnectionOptions options = c.trusted ? trustingTheCertificate() : ConnectionOptions{};
    EXPECT_EQ("smtp: TLS with 127.0.0.2 failed: " + c.reason,
              send(mailTo("127.0.0.2", server.Port(), {"ops@example.org"}), options));
    // Neither a second EHLO nor a QUIT appears: after a failed handshake there is no usable
    // channel left to send them on, and no login is attempted.
    EXPECT_EQ("EHLO localhost\r\nSTARTTLS\r\n", server.Transcript());
  }
}

}  // namespace
}  // namespace kelvaro::smtp

/*
 * Lets the e-mail sender talk to a fake SMTP server on a loopback address and compares the
 * recorded commands with the exchange expected. The fixture turns a few values into settings
 * through the real TOML parser, and send() builds a new sender from them. The usual order is to
 * start the server, configure with its port, send, and then look at the outcome and the
 * transcript. The last two tests run the program's own command instead, with the settings in a
 * file.
 */
#include "server/email_sender.h"

#include <gtest/gtest.h>

#include "fakes/fake_smtp_server.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelvaro::server {
namespace {

using testing::FakeSmtpBehaviour;
using testing::FakeSmtpServer;
using testing::TempDir;

// Also encoded in kAuthLine below and written out again in runTestEmail, so a change here has to
// be made in both of those too.
constexpr std::string_view kPassword = "s3cret";
// base64 of "\0robot@example.org\0s3cret": the PLAIN login of the settings below.
constexpr std::string_view kAuthLine = "AUTH PLAIN AHJvYm90QGV4YW1wbGUub3JnAHMzY3JldA==\r\n";
// What the test e-mail puts on the wire after DATA, up to and with the closing dot.
constexpr std::string_view kTestEmailData =
    "Subject: Test email\r\n"
    "MIME-version: 1.0;\r\n"
    "Content-Type: text/plain; charset=\"UTF-8\";\r\n"
    "\r\n"
    "\r\n"
    "Test email message\r\n"
    ".\r\n";

// The settings stay in settings_ between calls, so a test may start a second server, configure
// again and send with the new values.
class EmailSenderTest : public ::testing::Test {
 protected:
  // Points the sender at the SMTP server `host`:`port` (no SMTP_PORT key for a negative port).
  // `user` goes into TOML as it stands, so it may carry TOML escapes.
  void configure(std::string_view host, int port, std::string_view user = "robot@example.org",
                 std::string_view password = kPassword) {
    // The parser resolves escapes between the quotes: a backslash followed by r or n in `user`
    // reaches the settings as a real CR or LF. That is how a test gets a line break into the login
    // name.
    std::string toml = "SMTP_HOST = \"" + std::string(host) + "\"\n";
    if (port >= 0) toml += "SMTP_PORT = " + std::to_string(port) + "\n";
    toml += "SMTP_USERNAME = \"" + std::string(user) + "\"\nSMTP_PASSWORD = \"" + std::string(password) + "\"\n";
    auto parsed = settings::Settings::Parse(toml, dir_.Path());
    // A fatal assertion may only stand in a function returning void, so the parsed settings are
    // left in settings_ and not returned.
    ASSERT_TRUE(parsed.has_value()) << toml;
    settings_ = std::move(*parsed);
  }

  // Sends with the configured settings; gives kSent or the error text.
  std::string send(const std::vector<std::string>& receivers, std::string_view subject = "S",
                   std::string_view body = "B", EmailSender::Options options = {}) {
    const auto result = EmailSender(settings_, options).SendEmail(receivers, subject, body);
    // Success and failure come back as one string, so a single comparison covers both. The
    // parentheses keep kSent apart from the error texts expected in these tests.
    return result ? std::string(kSent) : result.error().Message();
  }

  // A certificate for the given names, trusted by nobody but the tests that pass it as a CA.
  void makeCertificate(std::string_view altNames) { testing::WriteSelfSignedCertificate(altNames, cert_, key_); }

  static constexpr std::string_view kSent = "(sent)";
  TempDir dir_;
  settings::Settings settings_;
  // Both paths are initialised from dir_, which therefore has to be declared above them.
  std::filesystem::path cert_ = dir_ / "cert.pem";
  std::filesystem::path key_ = dir_ / "key.pem";
};

TEST_F(EmailSenderTest, TestEmailGoesOutAsTheExactMessage) {
  FakeSmtpServer server({});
  // Reached as "localhost", the PLAIN login may go without TLS.
  configure("localhost", server.Port());
  // The subject and body must be the ones spelled out in kTestEmailData, because the whole
  // transcript is compared: one extra, missing or reordered command, or one changed header byte,
  // fails the test.
  ASSERT_EQ(kSent, send({"ops@example.org"}, "Test email", "Test email message"));
  EXPECT_EQ("EHLO localhost\r\n" + std::string(kAuthLine) +
                "MAIL FROM:<robot@example.org>\r\n"
                "RCPT TO:<ops@example.org>\r\n"
                "DATA\r\n" +
                std::string(kTestEmailData) + "QUIT\r\n",
            server.Transcript());
}

TEST_F(EmailSenderTest, ExtensionsRecipientOrderDotStuffingAndLineEnds) {
  // With both extensions advertised, MAIL FROM carries BODY=8BITMIME and SMTPUTF8. The default
  // server of the test above gets the command bare.
  FakeSmtpServer server({.advertise8BitMime = true, .advertiseSmtpUtf8 = true});
  configure("127.0.0.1", server.Port());
  // Traced through: ".hidden" and "..two" gain one dot each. The lone CR after "bare" ends a line,
  // so ".cr" stands at a line start and becomes "..cr". "end" has no line end and gets one,
  // without which the closing dot would not be on a line of its own.
  ASSERT_EQ(kSent, send({"a@example.org", "b@example.org"}, "Звіт", ".hidden\n..two\r\nbare\r.cr\nend"));
  const std::string transcript = server.Transcript();
  // Looked for as one block, so the receivers must follow MAIL FROM directly and in the order
  // given. The subject goes out as plain UTF-8, not as an encoded word.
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

TEST_F(EmailSenderTest, ContentTypeFollowsTheExactDoctypeText) {
  struct Case {
    std::string body;
    std::string subtype;
  };
  // An html tag alone leaves the mail plain. The doctype with upper-case DOCTYPE makes it html
  // even on the second line of the body, while the lower-case spelling does not count.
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

TEST_F(EmailSenderTest, RepliesAreReadWholeAndCheckedForForm) {
  struct Case {
    std::string greeting;
    std::string outcome;
  };
  // A hyphen after the code means more lines follow, a space marks the last one. From the two 554
  // lines the code is kept once and the texts are joined with a space. The control byte ESC is
  // replaced by a question mark in the error text. A line with no code, or with a code unlike the
  // first line's (220, then 250), makes the reply malformed.
  const Case cases[] = {
      {"220-mail.example.org ESMTP\r\n220-no UCE\r\n220 welcome\r\n", std::string(kSent)},
      {"554-5.3.2 too busy\r\n554 5.3.2 come back later\r\n", "554 5.3.2 too busy 5.3.2 come back later"},
      {"554 \x1b[31mbusy\r\n", "554 ?[31mbusy"},
      {"hello\r\n", "smtp: malformed line in the greeting: hello"},
      {"220-first\r\n250 second\r\n", "smtp: malformed line in the greeting: 250 second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    FakeSmtpServer server({.greeting = c.greeting});
    configure("localhost", server.Port());
    EXPECT_EQ(c.outcome, send({"ops@example.org"}));
  }
}

TEST_F(EmailSenderTest, RefusalsBeforeAnyConnection) {
  // Listens although no case should reach it: its connection count shows at the end that each
  // refusal came before anything was opened.
  FakeSmtpServer server({});
  struct Case {
    std::string host;
    std::string user;
    std::vector<std::string> receivers;
    std::string error;
  };
  // The first two rows show the order of the checks: with neither receivers nor host the receivers
  // are reported, and only with a receiver present the host. The last two rows put a line break
  // into the user name and into a receiver; sent as it stands, it would end the command early and
  // turn the rest into a command of its own. The receiver does not pass through TOML, so it holds
  // a real LF.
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

TEST_F(EmailSenderTest, NoLoginWithoutTlsToAnotherMachineNorWithoutAuth) {
  // 127.0.0.2 reaches this machine but is not one of the names the login may go to in clear text.
  FakeSmtpServer remote({.bindAddress = "127.0.0.2"});
  configure("127.0.0.2", remote.Port());
  // This server does offer AUTH, so it is the client that declines: after the EHLO reply it sends
  // QUIT, and the password never goes onto the wire.
  EXPECT_EQ("unencrypted connection", send({"ops@example.org"}));
  EXPECT_EQ("EHLO localhost\r\nQUIT\r\n", remote.Transcript());

  FakeSmtpServer noAuth({.advertiseAuth = false});
  // Empty credentials do not switch the login off: an EHLO reply without AUTH is an error even
  // then.
  configure("localhost", noAuth.Port(), "", "");
  EXPECT_EQ("smtp: server doesn't support AUTH", send({"ops@example.org"}));
  EXPECT_EQ("EHLO localhost\r\nQUIT\r\n", noAuth.Transcript());
}

TEST_F(EmailSenderTest, RejectedEhloFallsBackToHeloWithoutLogin) {
  FakeSmtpServer server({.rejectEhlo = true});
  configure("localhost", server.Port());
  ASSERT_EQ(kSent, send({"ops@example.org"}, "Test email", "Test email message"));
  // A HELO reply lists no extensions, so the message goes out without a login although credentials
  // are configured. An EHLO reply that lacks AUTH is treated differently and ends in an error, as
  // the test above shows.
  EXPECT_EQ(
      "EHLO localhost\r\nHELO localhost\r\nMAIL FROM:<robot@example.org>\r\nRCPT TO:<ops@example.org>\r\nDATA\r\n" +
          std::string(kTestEmailData) + "QUIT\r\n",
      server.Transcript());
}

TEST_F(EmailSenderTest, ServerRefusalsEndTheExchangeWithTheReply) {
  FakeSmtpServer server({.refusedRecipient = "ghost@example.org"});
  configure("localhost", server.Port());
  EXPECT_EQ("550 5.1.1 no such user", send({"ops@example.org", "ghost@example.org", "third@example.org"}));
  const std::string transcript = server.Transcript();
  // The second of three receivers is refused. The third is not named any more and DATA is not
  // sent, so the first gets no message either, although the server had accepted it. QUIT still
  // ends the session.
  EXPECT_TRUE(transcript.ends_with("RCPT TO:<ops@example.org>\r\nRCPT TO:<ghost@example.org>\r\nQUIT\r\n"))
      << transcript;

  FakeSmtpServer refusesLogin({.refuseAuth = true});
  configure("localhost", refusesLogin.Port());
  EXPECT_EQ("535 5.7.8 Authentication credentials invalid", send({"ops@example.org"}));
  EXPECT_EQ("EHLO localhost\r\n" + std::string(kAuthLine) + "QUIT\r\n", refusesLogin.Transcript());
}

TEST_F(EmailSenderTest, StartTlsThenLoginToAnotherMachine) {
  makeCertificate("DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  for (const std::string host : {"127.0.0.2", "localhost"}) {
    SCOPED_TRACE(host);
    FakeSmtpServer server({.bindAddress = host == "localhost" ? "127.0.0.1" : host,
                           .advertiseStartTls = true,
                           .certificateFile = cert_,
                           .keyFile = key_});
    configure(host, server.Port());
    EXPECT_EQ(kSent, send({"ops@example.org"}, "Test email", "Test email message", {.extraCaFile = cert_}));
    // The second EHLO is needed because the extensions announced before TLS no longer count once
    // it is in place. AUTH comes only after it, inside the encrypted part.
    EXPECT_EQ("EHLO localhost\r\nSTARTTLS\r\nEHLO localhost\r\n" + std::string(kAuthLine) +
                  "MAIL FROM:<robot@example.org>\r\nRCPT TO:<ops@example.org>\r\nDATA\r\n" +
                  std::string(kTestEmailData) + "QUIT\r\n",
              server.Transcript());
  }
}

TEST_F(EmailSenderTest, CertificateNotTrustedOrNotForTheHostStopsBeforeLogin) {
  struct Case {
    std::string altNames;
    bool trusted;
    std::string reason;
  };
  // Each row breaks one condition and keeps the other: first a certificate that is trusted but
  // names another host, then one with the right address that no CA vouches for.
  const Case cases[] = {
      {"DNS:mail.example.org", true, "certificate verify failed: the certificate is not valid for 127.0.0.2"},
      {"IP:127.0.0.2", false, "certificate verify failed: self-signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.altNames);
    // Every round writes the same two files again, so this has to come before the server and the
    // options that refer to them.
    makeCertificate(c.altNames);
    FakeSmtpServer server(
        {.bindAddress = "127.0.0.2", .advertiseStartTls = true, .certificateFile = cert_, .keyFile = key_});
    configure("127.0.0.2", server.Port());
    EmailSender::Options options;
    if (c.trusted) options.extraCaFile = cert_;
    EXPECT_EQ("smtp: TLS with 127.0.0.2 failed: " + c.reason, send({"ops@example.org"}, "S", "B", options));
    // Nothing follows STARTTLS: no second EHLO, no AUTH, and not even the QUIT that other refusals
    // send.
    EXPECT_EQ("EHLO localhost\r\nSTARTTLS\r\n", server.Transcript());
  }
}

TEST_F(EmailSenderTest, SilentServerTimesOut) {
  FakeSmtpServer server({.silent = true});
  configure("localhost", server.Port());
  EXPECT_EQ("smtp: timed out waiting for the server after 300ms",
            send({"ops@example.org"}, "S", "B", {.timeout = std::chrono::milliseconds(300)}));
  // One connection and an empty transcript place the timeout in the wait for the greeting:
  // connecting worked, and the client says nothing before it has been greeted.
  EXPECT_EQ(1, server.Connections());
  EXPECT_EQ("", server.Transcript());
}

TEST_F(EmailSenderTest, ServerClosingMidwayIsNamed) {
  FakeSmtpServer server({.closeOnCommand = "MAIL"});
  configure("localhost", server.Port());
  // The error names the command whose reply was awaited, so the reader learns how far the exchange
  // had got.
  EXPECT_EQ("smtp: the server closed the connection while we waited for the reply to MAIL FROM",
            send({"ops@example.org"}));
}

// The program's `test email`, end to end.
class TestEmailCommandTest : public EmailSenderTest {
 protected:
  // Needs a running server, because its port goes into the file. The command takes its settings
  // from `folder`, so configure() and settings_ play no part here.
  testing::ProgramResult runTestEmail(const FakeSmtpServer& server) {
    const auto folder = dir_ / "etc";
    std::filesystem::create_directories(folder);
    testing::WriteFile(folder / "settings.toml",
                       "SMTP_HOST = \"localhost\"\nSMTP_PORT = " + std::to_string(server.Port()) +
                           "\nSMTP_USERNAME = \"robot@example.org\"\nSMTP_PASSWORD = \"s3cret\"\n");
    return testing::RunInProcess({"test", "email", "ops@example.org"}, folder);
  }
};

TEST_F(TestEmailCommandTest, SendsTheTestMessage) {
  FakeSmtpServer server({});
  const auto r = runTestEmail(server);
  EXPECT_EQ(0, r.exitStatus);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  // The command's own subject and body must give the same bytes as kTestEmailData, the text the
  // sender tests use.
  EXPECT_NE(std::string::npos,
            server.Transcript().find("RCPT TO:<ops@example.org>\r\nDATA\r\n" + std::string(kTestEmailData)))
      << server.Transcript();
}

TEST_F(TestEmailCommandTest, RefusalIsTheFatalLine) {
  FakeSmtpServer server({.refusedRecipient = "ops@example.org"});
  const auto r = runTestEmail(server);
  EXPECT_EQ(1, r.exitStatus);
  // The server's reply is passed on word for word as the single line on standard error, once the
  // log prefix is taken off.
  EXPECT_EQ("550 5.1.1 no such user\n", testing::StripLogPrefixes(r.err));
  EXPECT_EQ(std::string::npos, server.Transcript().find("DATA"));
}

}  // namespace
}  // namespace kelvaro::server

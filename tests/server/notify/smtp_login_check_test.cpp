/*
 * Checks that the SMTP login check opens a session, authenticates and quits without starting a
 * mail, by comparing the fake server's transcript. It also checks that a refused login passes on
 * the server's own reply line and that an empty host is refused without a connection.
 */
#include "server/notify/smtp_login_check.h"

#include <gtest/gtest.h>

#include "support/fake_smtp_server.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace kelvaro::server::notify {
namespace {

using test::FakeSmtpServer;
using test::TempDir;

// EXPECT rather than ASSERT, because ASSERT needs a function returning void; after a failed parse
// the caller gets default settings.
settings::Settings smtpSettings(const TempDir& dir, std::string_view host, int port) {
  const std::string toml = "SMTP_HOST = \"" + std::string(host) + "\"\nSMTP_PORT = " + std::to_string(port) +
                           "\nSMTP_USERNAME = \"robot@example.org\"\nSMTP_PASSWORD = \"s3cret\"\n"
                           "SMTP_RECEIVERS = [\"ops@example.org\"]\n";
  auto parsed = settings::Settings::Parse(toml, dir.Path());
  EXPECT_TRUE(parsed.has_value()) << toml;
  return parsed ? std::move(*parsed) : settings::Settings{};
}

TEST(CheckSmtpLogin, LogsInWithTheSettingsAccountAndSendsNothing) {
  TempDir dir;
  FakeSmtpServer server({});
  ASSERT_TRUE(CheckSmtpLogin(smtpSettings(dir, "localhost", server.Port())));
  // base64 of "\0robot@example.org\0s3cret"; SMTP_RECEIVERS gets no RCPT TO.
  EXPECT_EQ("EHLO localhost\r\nAUTH PLAIN AHJvYm90QGV4YW1wbGUub3JnAHMzY3JldA==\r\nQUIT\r\n", server.Transcript());

  FakeSmtpServer refusing({.refuseAuth = true});
  const auto refused = CheckSmtpLogin(smtpSettings(dir, "localhost", refusing.Port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ("535 5.7.8 Authentication credentials invalid", refused.error().Message());

  const auto noHost = CheckSmtpLogin(smtpSettings(dir, "", server.Port()));
  ASSERT_FALSE(noHost);
  EXPECT_EQ("invalid smtp. Check smtp port or host", noHost.error().Message());
  // Still the one connection of the first login: the empty host was refused before dialling,
  // although the port was a live one.
  EXPECT_EQ(1, server.Connections());
}

}  // namespace
}  // namespace kelvaro::server::notify

/*
 * Tries the SMTP login with the very account SendEmail() would use, so both read the settings in
 * the same way.
 */
#include "server/notify/smtp_login_check.h"

#include "server/notify/email_sender.h"
#include "smtp/client.h"

namespace kelvaro::server::notify {

Result<void> CheckSmtpLogin(const settings::Settings& settings) {
  const auto account = SmtpAccount(settings);
  if (!account) return std::unexpected(account.error());
  return smtp::CheckLogin(*account, smtp::ConnectionOptions{});
}

}  // namespace kelvaro::server::notify

/*
 * Answers every SMTP login check with the same failure, whatever the settings.
 */
#include "server/smtp_login_check.h"

namespace kelvaro::server {

Result<void> CheckSmtpLogin(const settings::Settings&) {
  return Fail("smtp login check is not available in this build");
}

}  // namespace kelvaro::server

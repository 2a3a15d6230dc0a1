#pragma once

#include "common/error.h"

namespace kelvaro::settings {
class Settings;
}

namespace kelvaro::server::notify {

// Connects to the SMTP server of `settings` with the account the e-mail sender uses (SmtpAccount),
// logs in as a send would and ends with QUIT, sending no mail (smtp::CheckLogin), within the
// client's usual time bound. Gives none once the login was accepted; fails with "invalid smtp.
// Check smtp port or host" for an empty SMTP_HOST, or with the SMTP client's error.
[[nodiscard]] Result<void> CheckSmtpLogin(const settings::Settings& settings);

}  // namespace kelvaro::server::notify

#pragma once

#include "common/error.h"

namespace kelvaro::settings {
class Settings;
}

namespace kelvaro::server {

// Meant to connect to the SMTP server of `settings`, log in as the e-mail sender does and end with
// QUIT, sending no mail. The e-mail sender of this build offers no way to stop after the login, so
// this always fails with "smtp login check is not available in this build" and contacts nobody.
[[nodiscard]] Result<void> CheckSmtpLogin(const settings::Settings& settings);

}  // namespace kelvaro::server

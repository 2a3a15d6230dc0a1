#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "settings/settings.h"
#include "smtp/client.h"

namespace kelvaro::server::notify {

// Sends one e-mail through the SMTP server of the settings (SMTP_HOST, SMTP_PORT, SMTP_USERNAME,
// SMTP_PASSWORD), trusting the system's certificates. Keeps no state between calls, logs nothing
// and never retries; several tasks may send at once, each call on its own connection.
// The SMTP server and account of `settings`: SMTP_HOST, SMTP_PORT in decimal, SMTP_USERNAME and
// SMTP_PASSWORD, with no receivers and no message. Fails with "invalid smtp. Check smtp port or
// host" for an empty SMTP_HOST; a port of 0 (no SMTP_PORT) goes on as "0" and fails at the
// connection.
[[nodiscard]] Result<smtp::Mail> SmtpAccount(const settings::Settings& settings);

class EmailSender {
 public:
  // The sender reads `settings` on every call: they must outlive it (hence no temporaries).
  explicit EmailSender(const settings::Settings& settings) : settings_(settings) {}
  explicit EmailSender(const settings::Settings&& settings) = delete;

  // Sends `body` under `subject` to `receivers`, in that order; none on success. The content type
  // is text/html when the body holds "<!DOCTYPE html>", else text/plain. Fails with "no email
  // receivers" (tested first), "invalid smtp. Check smtp port or host" for an empty SMTP_HOST, or
  // the SMTP client's error (smtp::SendMail).
  [[nodiscard]] Result<void> SendEmail(const std::vector<std::string>& receivers, std::string_view subject,
                                       std::string_view body) const;

 private:
  const settings::Settings& settings_;
};

}  // namespace kelvaro::server::notify

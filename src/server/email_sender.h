#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "settings/settings.h"

namespace kelvaro::server {

// Sends one e-mail through the SMTP server of the settings (SMTP_HOST, SMTP_PORT, SMTP_USERNAME,
// SMTP_PASSWORD). Keeps no state between calls, logs nothing and never retries; several tasks may
// send at once, each call on its own connection.
class EmailSender {
 public:
  struct Options {
    // The bound on connecting (name lookup included), on the TLS handshake, on every write and on
    // every reply of the server.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Tests only: a PEM file of certificates to trust besides the system's store.
    std::filesystem::path extraCaFile;
  };

  // The sender reads `settings` on every call: they must outlive it (hence no temporaries).
  explicit EmailSender(const settings::Settings& settings);
  EmailSender(const settings::Settings& settings, Options options);
  explicit EmailSender(const settings::Settings&& settings) = delete;
  EmailSender(const settings::Settings&& settings, Options options) = delete;

  // Sends `body` under `subject` to `receivers`, in that order; none on success. Upgrades to TLS
  // when the server offers STARTTLS (the certificate checked against SMTP_HOST) and logs in with
  // PLAIN; the password never travels unencrypted to another machine and never appears in an error.
  [[nodiscard]] Result<void> SendEmail(const std::vector<std::string>& receivers, std::string_view subject,
                                       std::string_view body) const;

 private:
  const settings::Settings& settings_;
  Options options_;
};

}  // namespace kelvaro::server

/*
 * Builds the SMTP account from the settings and sends one message with it: SendEmail() takes the
 * account from SmtpAccount(), adds receivers and the composed message, and hands the whole to the
 * SMTP client.
 */
#include "server/notify/email_sender.h"

#include "smtp/client.h"
#include "smtp/message.h"

namespace kelvaro::server::notify {
namespace {

constexpr std::string_view kHtmlMarker = "<!DOCTYPE html>";

// "html" when the body holds the doctype anywhere (letter case counts), else "plain".
std::string_view contentSubtype(std::string_view body) {
  // A body of "<p>Down</p>" without the marker goes out as "plain", and so does one that opens
  // with "<!doctype html>" in small letters.
  return body.find(kHtmlMarker) != std::string_view::npos ? "html" : "plain";
}

}  // namespace

Result<smtp::Mail> SmtpAccount(const settings::Settings& settings) {
  if (settings.SmtpHost().empty()) return Fail("invalid smtp. Check smtp port or host");
  return smtp::Mail{.host = settings.SmtpHost(),
                    .port = std::to_string(settings.SmtpPort()),
                    .userName = settings.SmtpUserName(),
                    .password = settings.SmtpPassword(),
                    .receivers = {},
                    .message = {}};
}

Result<void> EmailSender::SendEmail(const std::vector<std::string>& receivers, std::string_view subject,
                                    std::string_view body) const {
  if (receivers.empty()) return Fail("no email receivers");
  auto mail = SmtpAccount(settings_);
  // The account's error is passed on as it is, before anything is composed or any connection is
  // tried.
  if (!mail) return std::unexpected(mail.error());
  mail->receivers = receivers;
  mail->message = smtp::ComposeMessage(subject, contentSubtype(body), body);
  return smtp::SendMail(*mail, smtp::ConnectionOptions{});
}

}  // namespace kelvaro::server::notify

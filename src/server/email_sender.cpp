#include "server/email_sender.h"

#include "smtp/client.h"
#include "smtp/message.h"

namespace kelvaro::server {
namespace {

constexpr std::string_view kHtmlMarker = "<!DOCTYPE html>";

// "html" when the body holds the doctype anywhere (letter case counts), else "plain".
std::string_view contentSubtype(std::string_view body) {
  return body.find(kHtmlMarker) != std::string_view::npos ? "html" : "plain";
}

}  // namespace

Result<void> EmailSender::SendEmail(const std::vector<std::string>& receivers, std::string_view subject,
                                    std::string_view body) const {
  if (receivers.empty()) return Fail("no email receivers");
  if (settings_.SmtpHost().empty()) return Fail("invalid smtp. Check smtp port or host");
  // A port of 0 (no SMTP_PORT) goes on as ":0" and fails at the connection.
  const smtp::Mail mail{.host = settings_.SmtpHost(),
                        .port = std::to_string(settings_.SmtpPort()),
                        .userName = settings_.SmtpUserName(),
                        .password = settings_.SmtpPassword(),
                        .receivers = receivers,
                        .message = smtp::ComposeMessage(subject, contentSubtype(body), body)};
  return smtp::SendMail(mail, smtp::ConnectionOptions{});
}

}  // namespace kelvaro::server

/*
 * Passes a failure to the log, the error tracker and the selected channels, in that order, while a
 * message equal to the one just before it goes to the log alone. A failed e-mail does not keep the
 * push from being tried; the outcome of each send is counted and a failed one is printed.
 */
#include "server/alert_notifier.h"

#include "server/email_sender.h"
#include "server/push_notification_sender.h"

namespace kelvaro::server {

void AlertNotifier::CaptureExceptionAlert(std::string_view subject, std::string_view message) {
  console_.Log().Write(message);
  if (message == lastAlertMessage_) {
    metrics_.NoticeThinned();
    return;
  }
  // Remembered before sending, so a repeat is thinned even when no channel took the message. The
  // sequence A, A, B, A is sent three times.
  lastAlertMessage_ = message;

  tracker_.CaptureException(message);
  tracker_.Flush(tracking::kReportFlushLimit);

  if (settings_.NeedNotifyByEmail()) {
    const EmailSender email(settings_);
    const auto sent = [&] {
      const auto timing = metrics_.Time(metrics::Peer::kSmtp);
      return email.SendEmail(settings_.SmtpReceivers(), subject, message);
    }();
    metrics_.NoticeSent(metrics::Channel::kEmail, sent ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
    if (!sent) {
      // The notice's own text, not the sending error.
      console_.PrintError(Error("Can't send email - " + std::string(message)));
    }
  }
  if (settings_.NeedNotifyByPush()) {
    const PushNotification push = NewPushNotificationUrgentError(std::string(subject), std::string(message));
    const auto sent = push.Send(settings_, rest_);
    metrics_.NoticeSent(metrics::Channel::kPush, sent ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
    if (!sent) {
      console_.PrintError(Error("Can't send push notification - " + std::string(message)));
    }
  }
}

}  // namespace kelvaro::server

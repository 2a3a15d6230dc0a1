#include "server/alert_notifier.h"

#include "common/printable.h"
#include "server/email_sender.h"
#include "server/push_notification_sender.h"

namespace kelvaro::server {

void AlertNotifier::CaptureExceptionAlert(std::string_view subjectText, std::string_view messageText) {
  // A user and password in a URL (a base URL, say) go to no operator and no error report.
  const std::string subject = WithoutUrlCredentials(subjectText);
  const std::string message = WithoutUrlCredentials(messageText);
  console_.Log().Write(message);
  if (message == lastAlertMessage_) return;
  lastAlertMessage_ = message;

  tracker_.CaptureException(message);
  tracker_.Flush(tracking::kReportFlushLimit);

  if (settings_.NeedNotifyByEmail()) {
    const EmailSender email(settings_);
    if (!email.SendEmail(settings_.SmtpReceivers(), subject, message)) {
      // The notice's own text, not the sending error.
      console_.PrintError(Error("Can't send email - " + std::string(message)));
    }
  }
  if (settings_.NeedNotifyByPush()) {
    const PushNotification push = NewPushNotificationUrgentError(std::string(subject), std::string(message));
    if (!push.Send(settings_, rest_)) {
      console_.PrintError(Error("Can't send push notification - " + std::string(message)));
    }
  }
}

}  // namespace kelvaro::server

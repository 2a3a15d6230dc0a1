#include "server/notify/alert_notifier.h"

#include "common/text/printable.h"
#include "server/notify/email_sender.h"
#include "server/notify/push_notification_sender.h"

namespace kelvaro::server::notify {

void AlertNotifier::CaptureExceptionAlert(std::string_view subjectText, std::string_view messageText) {
  // A user and password in a URL (a base URL, say) go to no operator and no error report.
  const std::string subject = WithoutUrlCredentials(subjectText);
  const std::string message = WithoutUrlCredentials(messageText);
  console_.Log().Write(message);
  {
    const std::scoped_lock lock(mutex_);
    if (message == lastAlertMessage_) {
      metrics_.NoticeThinned();
      return;
    }
    lastAlertMessage_ = message;
  }
  tracker_.CaptureException(message);

  // Each channel goes out on its own, so that a hung SMTP server does not hold up the push. The parts
  // refer to the program's long-lived pieces only, never to the notifier itself.
  std::vector<NoticeQueue::Part> parts;
  parts.push_back({NoticeLane::kReports, [&tracker = tracker_] { tracker.Flush(tracking::kReportFlushLimit); }});
  if (settings_.NeedNotifyByEmail()) {
    parts.push_back({NoticeLane::kEmail, [&settings = settings_, &console = console_, &counts = metrics_,
                                          subject = std::string(subject), message = std::string(message)] {
                       const EmailSender email(settings);
                       const auto sent = [&] {
                         const auto timing = counts.Time(Peer::kSmtp);
                         return email.SendEmail(settings.SmtpReceivers(), subject, message);
                       }();
                       counts.NoticeSent(metrics::Channel::kEmail,
                                         sent ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
                       // The notice's own text, not the sending error.
                       if (!sent) console.PrintError(Error("Can't send email - " + message));
                     }});
  }
  if (settings_.NeedNotifyByPush()) {
    parts.push_back({NoticeLane::kPush, [&settings = settings_, &console = console_, &rest = rest_,
                                         &counts = metrics_, subject = std::string(subject),
                                         message = std::string(message)] {
                       const PushNotification push = NewPushNotificationUrgentError(subject, message);
                       const auto sent = push.Send(settings, rest);
                       counts.NoticeSent(metrics::Channel::kPush,
                                         sent ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
                       if (!sent) console.PrintError(Error("Can't send push notification - " + message));
                     }});
  }
  notices_.Post(subject, message, std::move(parts));
}

}  // namespace kelvaro::server::notify

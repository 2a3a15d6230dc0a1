#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "cli_utils/utils.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "server/notify/notice_queue.h"
#include "settings/settings.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server::notify {

// Tells the operators of a failure of the service: the log, the error tracker, and e-mail and/or
// push as NOTIFICATION_METHODS selects. A message equal to the previous one is only logged. The log
// line and the error report are made at once; the wait for the report to leave, the e-mail and the
// push go through `notices`, each in its own lane, so the caller never waits for them and no channel
// waits for another. Each notice and each thinned
// repeat is counted in `metrics`. Thread-safe.
class AlertNotifier {
 public:
  // Everything given must outlive `notices`' work, not only the notifier.
  AlertNotifier(const settings::Settings& settings, cli_utils::Console& console, tracking::IErrorTracker& tracker,
                const restapi::RestClient& rest, NoticeQueue& notices, metrics::Metrics& metrics)
      : settings_(settings), console_(console), tracker_(tracker), rest_(rest), notices_(notices), metrics_(metrics) {}

  // Never fails towards the caller; failures to send are printed by the notice task.
  void CaptureExceptionAlert(std::string_view subject, std::string_view message);

 private:
  const settings::Settings& settings_;
  cli_utils::Console& console_;
  tracking::IErrorTracker& tracker_;
  const restapi::RestClient& rest_;
  NoticeQueue& notices_;
  metrics::Metrics& metrics_;
  std::mutex mutex_;
  // The last message that was not suppressed; the subject is not remembered. Guarded by mutex_.
  std::string lastAlertMessage_;
};

}  // namespace kelvaro::server::notify

#pragma once

#include <string>
#include <string_view>

#include "cli_utils/utils.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "settings/settings.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server {

// Tells the operators of a failure of the service: the log, the error tracker, and e-mail and/or
// push as NOTIFICATION_METHODS selects. A message equal to the previous one is only logged. Each
// notice and each thinned repeat is counted in `metrics`. Used by the alert observer's task alone;
// not thread-safe.
class AlertNotifier {
 public:
  AlertNotifier(const settings::Settings& settings, cli_utils::Console& console, tracking::IErrorTracker& tracker,
                const restapi::RestClient& rest, metrics::Metrics& metrics)
      : settings_(settings), console_(console), tracker_(tracker), rest_(rest), metrics_(metrics) {}

  // Never fails towards the caller; failures to send are printed.
  void CaptureExceptionAlert(std::string_view subject, std::string_view message);

 private:
  const settings::Settings& settings_;
  cli_utils::Console& console_;
  tracking::IErrorTracker& tracker_;
  const restapi::RestClient& rest_;
  metrics::Metrics& metrics_;
  // The last message that was not suppressed; the subject is not remembered.
  std::string lastAlertMessage_;
};

}  // namespace kelvaro::server

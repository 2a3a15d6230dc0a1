#pragma once

#include <filesystem>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/error.h"
#include "common/process_log.h"
#include "common/shutdown.h"
#include "common/task.h"
#include "common/text_sink.h"
#include "metrics/metrics.h"
#include "server/delivery/delivery_follower.h"
#include "server/job_alert_observer.h"
#include "server/pair/coordinator.h"
#include "server/job_health_checker.h"
#include "server/notify/notice_queue.h"
#include "settings/settings.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server {

// The process-wide pieces the service works with. The service does not wait for its tasks when it
// stops, so all of these must live until the process exits.
struct ServerDeps {
  const settings::Settings& settings;
  cli_utils::Console& console;
  ProcessLog& log;
  // Where the process log goes back to once the log file is closed.
  TextSink& standardError;
  // The HTTP request log.
  TextSink& standardOutput;
  tracking::IErrorTracker& tracker;
  Shutdown& shutdown;
  IClock& clock;
  // Opened for appending (created with mode 0666 less the umask, its folder never created).
  std::filesystem::path logFile;
  // The operator notices still waiting when the service stops get the same grace as requests; each
  // one not sent by then is logged as "Operator notice abandoned at stop - <subject>".
  notify::NoticeQueue& notices;
  // What /healthz and /metrics report; the jobs count into it.
  const metrics::Metrics& metrics;
  // The REST layer's time limit, which the health bound allows for.
  std::chrono::milliseconds requestTimeout;
  // Starts the serving task. When it cannot, the service runs on without the endpoint.
  ITaskStarter& tasks;
  // In a pair: started before the jobs, and resigned at the stop, once the alert observer has
  // settled, so that the other node takes over.
  pair::Coordinator* pair = nullptr;
  // With delivery reports: started with the jobs, and stopped first at the stop.
  delivery::DeliveryFollower* delivery = nullptr;
};

// Runs the service: points the process log at the log file, starts the alert observer and the
// health check jobs and the HTTP endpoint (GET /version, GET and HEAD /healthz, GET /metrics, on
// HTTP_LISTEN_ADDRESS, every interface when that is empty, port PORT), and waits
// until `shutdown` is done. Meanwhile SIGHUP reopens the log file (after log rotation), and a
// service manager that asked for it (systemd, Type=notify) hears "READY=1" once the listener is
// open (or could not be) and "STOPPING=1" when the service stops. Then it prints "server shutting
// down gracefully...", and within one grace of 2 seconds: lets the alert observer settle (no new SMS,
// those in flight answered, the memory of alerts written), only then gives up the pair's leader key,
// closes the listener with its requests in progress and waits for the operator notices still
// waiting. It then calls StopNotify(), closes the log file and returns none. The only error is a log file that cannot be
// opened ("error opening file: ..."), and then nothing has started. The two jobs must live until
// the process exits.
[[nodiscard]] Result<void> Start(const ServerDeps& deps, JobAlertObserver& observer, JobHealthChecker& healthChecker);

}  // namespace kelvaro::server

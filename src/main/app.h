#pragma once

#include <filesystem>
#include <istream>
#include <memory>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/process_log.h"
#include "common/shutdown.h"
#include "common/task.h"
#include "common/text_sink.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "server/delivery/alert_changes.h"
#include "server/delivery/delivery_follower.h"
#include "server/job_alert_observer.h"
#include "server/job_health_checker.h"
#include "server/notify/notice_queue.h"
#include "server/request_metrics.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "tracking/error_tracker.h"

namespace kelvaro {

// Where the program keeps its files; main passes the build-time choices, tests a sandbox.
struct Paths {
  std::filesystem::path configFolder;
  std::filesystem::path logFile;
};

// What a run reads and writes besides its files. main passes the process's standard streams and the
// real clock, tests string streams and a fake clock. Each must outlive the App made from it.
struct AppParts {
  TextSink& standardOutput;
  TextSink& standardError;
  std::istream& input;
  IClock& clock;
  Paths paths;
  // Starts the run's tasks; the system's when none is given (tests make a start fail with their own).
  ITaskStarter* tasks = nullptr;
};

// The one set of process-wide objects of a run. main makes exactly one and keeps it until the
// process ends; each component receives by reference only the pieces it uses.
struct App {
  explicit App(const AppParts& parts)
      : paths(parts.paths),
        standardOutput(parts.standardOutput),
        standardError(parts.standardError),
        clock(parts.clock),
        tasks(parts.tasks != nullptr ? *parts.tasks : systemTasks),
        console(standardError, log, parts.input),
        storage(paths.configFolder) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths paths;
  TextSink& standardOutput;
  TextSink& standardError;
  IClock& clock;
  SystemTaskStarter systemTasks;  // what `tasks` is when the parts gave none
  ITaskStarter& tasks;
  ProcessLog log{standardError};
  cli_utils::Console console;
  Shutdown shutdown;
  settings::Settings settings;
  settings::Providers providerList;
  storage::Storage storage;
  // The service's counters and state for /healthz and /metrics; the REST layer times its requests in it.
  metrics::Metrics metrics{clock};
  server::RequestMetrics requestMetrics{metrics};
  restapi::RestClient rest{log, restapi::kRequestTimeout, {}, &requestMetrics};
  std::unique_ptr<tracking::IErrorTracker> tracker = std::make_unique<tracking::NoErrorTracker>();
  // The service's jobs and the task that sends their operator notices, made by `start`; none for the
  // other commands. Declared last, so that they go before everything they use.
  std::unique_ptr<server::notify::NoticeQueue> notices;
  // In a pair (ETCD_ENDPOINTS): the coordination, with the notifier of its own failures.
  std::unique_ptr<server::notify::AlertNotifier> pairNotifier;
  std::unique_ptr<server::pair::Coordinator> pair;
  // With DELIVERY_REPORTS: the follower of deliveries, the notifier of what it misses, and the
  // record of alert changes that the observer keeps for it.
  std::unique_ptr<server::notify::AlertNotifier> deliveryNotifier;
  std::unique_ptr<server::delivery::AlertChangeRecord> alertChanges;
  std::unique_ptr<server::delivery::DeliveryFollower> delivery;
  std::unique_ptr<server::JobAlertObserver> alertObserver;
  std::unique_ptr<server::JobHealthChecker> healthChecker;
};

}  // namespace kelvaro

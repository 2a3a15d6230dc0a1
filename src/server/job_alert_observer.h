#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli_utils/utils.h"
#include "common/clock.h"
#include "common/process_log.h"
#include "common/shutdown.h"
#include "restapi/utils.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server {

// The process-wide pieces the alert observer works with; all must outlive it.
struct AlertObserverDeps {
  const settings::Settings& settings;
  settings::Providers& providerList;
  const storage::Storage& storage;
  cli_utils::Console& console;
  const restapi::RestClient& rest;
  tracking::IErrorTracker& tracker;
  IClock& clock;
  // Tests only: a CA to trust for the SMTP server besides the system store.
  std::filesystem::path extraSmtpCaFile = {};
  // How often the subscriptions file is checked for changes.
  std::chrono::milliseconds watchInterval = std::chrono::seconds(1);
};

// The heart of the service: loads the subscriptions, then polls the alert service and sends the
// subscriptions' SMS when alerts start and end in their regions.
class JobAlertObserver {
 public:
  explicit JobAlertObserver(const AlertObserverDeps& deps);
  ~JobAlertObserver();
  JobAlertObserver(const JobAlertObserver&) = delete;
  JobAlertObserver& operator=(const JobAlertObserver&) = delete;

  // Starts the observer's task and returns at once. The task ends at the top of a cycle once
  // `shutdown` is done, calling its StopNotify(). Call at most once.
  void RunNewAlertObserverJob(Shutdown& shutdown);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread task_;
};

}  // namespace kelvaro::server

#pragma once

#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/shutdown.h"
#include "restapi/utils.h"
#include "settings/settings.h"
#include "server/pair/coordinator.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server {

// The pieces the health check works with; all must outlive the job.
struct HealthCheckDeps {
  const settings::Settings& settings;
  cli_utils::Console& console;
  const restapi::RestClient& rest;
  tracking::IErrorTracker& tracker;
  // Every wait of the period goes through it.
  IClock& clock;
  // In a pair: only the leader calls the URL.
  const pair::Coordinator* pair = nullptr;
};

// Calls HEALTH_CHECK_URL with GET once every HEALTH_CHECK_DURATION_SECONDS and reports each call that
// fails: an error line "<url> failed - <error>" every time, and a report to the error tracker once
// per distinct text (the memory of the last reported text is never cleared, not even by a success).
class JobHealthChecker {
 public:
  explicit JobHealthChecker(const HealthCheckDeps& deps);
  // Ends the task at its next check (after the current wait) and waits for it and for every call
  // still in progress.
  ~JobHealthChecker();
  JobHealthChecker(const JobHealthChecker&) = delete;
  JobHealthChecker& operator=(const JobHealthChecker&) = delete;

  // Starts the job's task and returns at once; true when it did. The check is off (no task) when the
  // URL is empty or the period negative, and also when the period is zero, which is said in one
  // printed line. The task waits one period before each call, starts each call as a task of its own
  // (calls may overlap), and ends once `shutdown` is done, calling its StopNotify(). Call at most once.
  bool RunNewHealthCheckJob(Shutdown& shutdown);

 private:
  void run(Shutdown& shutdown);
  void startCall(std::string url);
  void sendRequest(const std::string& url);
  void captureExceptionHealth(const std::string& message);

  const HealthCheckDeps deps_;
  std::stop_source stop_;  // ends the job (and its wait) when the owner goes away
  std::mutex lastHealthMessageMutex_;
  std::string lastHealthMessage_;  // guarded by lastHealthMessageMutex_
  // The calls started, each until it is seen finished; used by the task, then by the destructor.
  std::vector<std::future<void>> calls_;
  std::thread task_;
};

}  // namespace kelvaro::server

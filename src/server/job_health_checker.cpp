#include "server/job_health_checker.h"

#include "common/text/printable.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace kelvaro::server {

JobHealthChecker::JobHealthChecker(const HealthCheckDeps& deps) : deps_(deps) {}

JobHealthChecker::~JobHealthChecker() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
  // Each future waits for its call in its destructor.
  calls_.clear();
}

bool JobHealthChecker::RunNewHealthCheckJob(Shutdown& shutdown) {
  if (!deps_.settings.HealthCheckEnabled()) return false;
  // A zero period would call the URL without any pause: treat it as off, and say so.
  if (deps_.settings.HealthCheckDuration() == std::chrono::seconds::zero()) {
    deps_.console.Print("Health check is off: HEALTH_CHECK_DURATION_SECONDS is 0");
    return false;
  }
  task_ = std::thread([this, &shutdown] { run(shutdown); });
  return true;
}

void JobHealthChecker::run(Shutdown& shutdown) {
  for (;;) {
    if (shutdown.Done()) {
      shutdown.StopNotify();
      return;
    }
    if (stop_.stop_requested()) return;
    deps_.clock.SleepUnless(deps_.settings.HealthCheckDuration(), stop_.get_token());
    // No new call once the service or the owner is stopping.
    if (shutdown.Done() || stop_.stop_requested()) continue;
    // In a pair, the node that sends is the one that says it is alive.
    if (deps_.pair != nullptr && !deps_.pair->Leading()) continue;
    startCall(deps_.settings.HealthCheckUrl());
  }
}

void JobHealthChecker::startCall(std::string url) {
  std::erase_if(calls_, [](const std::future<void>& call) {
    return call.wait_for(std::chrono::seconds::zero()) == std::future_status::ready;
  });
  try {
    calls_.push_back(std::async(std::launch::async, [this, url] { sendRequest(url); }));
  } catch (const std::system_error&) {
    // No task to be had: make this call on the job's own task rather than skip it.
    sendRequest(url);
  }
}

void JobHealthChecker::sendRequest(const std::string& url) {
  auto request = restapi::NewRequest("GET", url);
  // A URL that does not parse is not called, and nothing is said about it.
  if (!request) return;
  request->peer = Peer::kHealth;
  const auto reply = deps_.rest.DoRequest(*request);
  if (reply) return;
  // The URL may carry a user and password: they reach neither the log nor the error report.
  captureExceptionHealth(WithoutUrlCredentials(url + " failed - " + reply.error().Message()));
}

void JobHealthChecker::captureExceptionHealth(const std::string& message) {
  deps_.console.PrintError(Error(message));
  {
    const std::scoped_lock lock(lastHealthMessageMutex_);
    if (message == lastHealthMessage_) return;
    lastHealthMessage_ = message;
  }
  deps_.tracker.CaptureException(message);
  deps_.tracker.Flush(tracking::kReportFlushLimit);
}

}  // namespace kelvaro::server

#include "server/job_alert_observer.h"

namespace kelvaro::server {

struct JobAlertObserver::State {
  explicit State(const AlertObserverDeps& d) : deps(d) {}
  AlertObserverDeps deps;
};

JobAlertObserver::JobAlertObserver(const AlertObserverDeps& deps) : state_(std::make_unique<State>(deps)) {}

JobAlertObserver::~JobAlertObserver() {
  if (task_.joinable()) task_.join();
}

void JobAlertObserver::RunNewAlertObserverJob(Shutdown&) {
  task_ = std::thread([this] {
    cli_utils::Console& console = state_->deps.console;
    const auto subscriptions = state_->deps.storage.ReadSubscriptions();
    if (!subscriptions) {
      console.PrintError(subscriptions.error());
      return;
    }
    console.PrintError(Error("observing alerts is not available in this build yet"));
  });
}

}  // namespace kelvaro::server

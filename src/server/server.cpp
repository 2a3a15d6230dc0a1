#include "server/server.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "common/time/local_time.h"
#include "server/http/http_endpoint.h"
#include "server/http/route_health.h"
#include "server/http/route_metrics.h"
#include "server/http/route_version.h"
#include "server/log_file.h"
#include "server/service_manager.h"

namespace kelvaro::server {
namespace {

using http::EndpointDeps;
using http::HealthPollBound;
using http::HealthRoute;
using http::HttpEndpoint;
using http::MetricsRoute;
using http::RouteReply;
using http::VersionRoute;

// How long requests in progress may go on once the service is stopping.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

// The serving task: opens the listener, serves, and says how serving ended.
void serve(HttpEndpoint& endpoint, const std::string& address, int64_t port, cli_utils::Console& console) {
  Result<void> served;
  // No address: every interface, IPv4 and IPv6.
  const auto bound = endpoint.Listen(address.empty() ? "::" : address, port);
  // Up, for the service manager, also when the port cannot be had: the service runs on without it.
  NotifyServiceManager(bound ? "READY=1" : "READY=1\nSTATUS=running without the HTTP endpoint", console);
  if (!bound) {
    served = std::unexpected(bound.error());
  } else {
    served = endpoint.Serve();
  }
  if (served) {
    console.PrintError(Error("server closed under request"));
  } else {
    console.Print(Lines{"server closed unexpectedly: ", served.error().Message()});
  }
}

}  // namespace

Result<void> Start(const ServerDeps& deps, JobAlertObserver& observer, JobHealthChecker& healthChecker) {
  auto logFile = LogToFile(deps.log, deps.logFile);
  if (!logFile) return std::unexpected(logFile.error());
  // Log rotation renames the file and sends SIGHUP: writing moves on to a new file by that name.
  deps.shutdown.SetHangupAction([&file = **logFile, &console = deps.console] {
    if (const auto reopened = file.Reopen(); !reopened) console.PrintError(reopened.error());
  });

  // The exit step, however Start ends: stop the context, then close the log file (the process log
  // goes back to standard error, so that no line is written to a closed or reused descriptor).
  struct ExitStep {
    const ServerDeps& deps;
    std::unique_ptr<LogFile> file;
    ~ExitStep() {
      deps.shutdown.StopNotify();
      deps.shutdown.SetHangupAction(nullptr);
      deps.log.SetSink(deps.standardError);
      file.reset();
    }
  } exitStep{deps, std::move(*logFile)};

  // Shared with the serving task, which may outlive Start when requests do not end in time.
  auto endpoint = std::make_shared<HttpEndpoint>(EndpointDeps{deps.console, deps.log, deps.standardOutput, deps.tracker});
  endpoint->Get("/version", VersionRoute);
  const auto bound = HealthPollBound(deps.settings.AlertPollingPeriod(), deps.requestTimeout,
                                     deps.settings.AlertWaitAfterError());
  endpoint->Get("/healthz", [&metrics = deps.metrics, bound](RouteReply& reply) { HealthRoute(metrics, bound, reply); },
                HttpEndpoint::AnswerHead::kYes);
  endpoint->Get("/metrics", [&metrics = deps.metrics](RouteReply& reply) { MetricsRoute(metrics, reply); });

  deps.console.Print("Server started at: " + EventTimestamp(deps.clock.Now()) +
                     " port: " + std::to_string(deps.settings.Port()));
  if (deps.pair != nullptr) {
    if (auto started = deps.pair->Start(); !started) {
      // Without its coordination task this node never leads: the other one sends.
      deps.console.PrintError(Error("the pair's coordination is not running: " + started.error().Message()));
    }
  }
  observer.RunNewAlertObserverJob(deps.shutdown);
  if (deps.delivery != nullptr) {
    if (auto started = deps.delivery->Start(); !started) {
      // The SMS still go out; only their deliveries are not followed.
      deps.console.PrintError(Error("delivery reports are off: " + started.error().Message()));
    }
  }
  healthChecker.RunNewHealthCheckJob(deps.shutdown);
  auto serving = deps.tasks.Start([endpoint, address = deps.settings.HttpListenAddress(),
                                   port = deps.settings.Port(), &console = deps.console] {
    serve(*endpoint, address, port, console);
  });
  if (!serving) {
    // Up for the service manager all the same: the alerts are watched, only the endpoint is missing.
    NotifyServiceManager("READY=1\nSTATUS=running without the HTTP endpoint", deps.console);
    deps.console.PrintError(Error("the HTTP endpoint is not serving: " + serving.error().Message()));
  }

  deps.shutdown.Wait();
  NotifyServiceManager("STOPPING=1", deps.console);
  deps.console.Print("server shutting down gracefully...");
  const auto graceEnds = std::chrono::steady_clock::now() + kShutdownGrace;
  const auto graceLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnds - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
  };
  // No further SMS starts; those in flight get their answers and the memory is written before the
  // other node may take over, so that it sends none of them again.
  if (!observer.Settle(graceEnds)) {
    deps.console.PrintError(Error("the SMS under way or the memory of alerts were not settled within the stop's grace: "
                                  "the SMS still unanswered may be sent again"));
  }
  // Then the other node takes over while this one closes.
  if (deps.pair != nullptr) deps.pair->Resign();
  // What is still followed is let go now that no SMS is under way.
  if (deps.delivery != nullptr) deps.delivery->Stop();
  const bool closed = endpoint->Close(graceLeft());
  // Notices go on being sent meanwhile, on their own task; what is left of the grace is theirs.
  deps.notices.WaitIdle(graceLeft());
  // What could not go out in the grace is named in the log, not lost without a word.
  deps.notices.AbandonAtStop();
  if (serving) {
    if (closed) {
      serving->join();
    } else {
      // A route still runs: it ends with the process, and the task keeps the endpoint alive.
      serving->detach();
    }
  }
  return {};
}

}  // namespace kelvaro::server

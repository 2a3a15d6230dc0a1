/*
 * Turns one snapshot of the metrics into a health verdict and a JSON reply. HealthRoute takes the
 * snapshot, has JudgeHealth collect the reasons against the service, then copies the snapshot's
 * fields into a report that is encoded as the body. The verdict alone picks the status. Ages in
 * both steps are measured from the snapshot's own Now, so the verdict and the reported numbers
 * agree. The bound passed in is the kind of value HealthPollBound computes.
 */
#include "server/http/route_health.h"

#include <cmath>

#include "common/time/utc_time.h"
#include "etcd/pair.h"
#include "metrics/health_report.h"
#include "region/alert_type.h"

namespace kelvaro::server::http {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Seconds from `then` to `now` in milliseconds' precision; never negative.
double ageSeconds(TimePoint now, TimePoint then) {
  // These are wall-clock times, so a clock set back can put `then` after `now`; such an age
  // becomes 0. Otherwise 1.23456 s gives 1.235.
  const double seconds = std::chrono::duration<double>(now - then).count();
  return seconds > 0 ? std::round(seconds * 1000) / 1000 : 0.0;
}

// An event that has not happened yet has no age, which keeps it distinct from an age of 0.
std::optional<double> age(TimePoint now, const std::optional<TimePoint>& then) {
  return then ? std::optional(ageSeconds(now, *then)) : std::nullopt;
}

std::string observerName(metrics::ObserverState state) {
  switch (state) {
    case metrics::ObserverState::kStarting: return "starting";
    case metrics::ObserverState::kPolling: return "polling";
    case metrics::ObserverState::kEnded: return "ended";
  }
  // Reached only by a value outside the enumerators above.
  return "";
}

// The cast drops the fraction: 57.9 is told as 57.
std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

}  // namespace

std::chrono::seconds HealthPollBound(std::chrono::seconds pollingPeriod, std::chrono::milliseconds requestTimeout,
                                     std::chrono::seconds errorWait) {
  // Rounded up, so that a fraction of a second never shortens the bound: 1500 ms counts as 2 s,
  // and with a period of 1 s and an error wait of 10 s the bound is 2 + 6 + 10 = 18 s.
  const auto request = std::chrono::ceil<std::chrono::seconds>(requestTimeout);
  return 2 * pollingPeriod + 3 * request + errorWait;
}

HealthVerdict JudgeHealth(const metrics::HealthSnapshot& health, std::chrono::seconds bound) {
  HealthVerdict verdict;
  std::vector<std::string>& reasons = verdict.Reasons;
  // Added only to the two poll reasons below; a status error by itself does not make the verdict
  // fail.
  const std::string lastError = health.LastStatusError ? "; last error: " + *health.LastStatusError : "";
  // A standby polls nothing: the leader does.
  const bool standby = health.Pair && !health.Pair->Sending;
  switch (health.Observer) {
    case metrics::ObserverState::kStarting:
      reasons.push_back("the alert observer is still starting");
      break;
    case metrics::ObserverState::kEnded:
      reasons.push_back("the alert observer ended at start-up: " + health.ObserverError);
      break;
    case metrics::ObserverState::kPolling:
      // Leaves only the switch: a standby skips the poll checks, but the checks after the switch
      // still apply to it.
      if (standby) break;
      if (!health.LastSuccessfulPoll) {
        reasons.push_back("no status poll of the alert service has succeeded yet" + lastError);
      } else if (const double age = ageSeconds(health.Now, *health.LastSuccessfulPoll); age >= bound.count()) {
        reasons.push_back("the last successful status poll was " + wholeSeconds(age) + " s ago (the bound is " +
                          std::to_string(bound.count()) + " s)" + lastError);
      }
      break;
  }
  if (health.LastReload && health.LastReload->Error) {
    reasons.push_back("the subscriptions file could not be reloaded, the previous subscriptions are still texted: " +
                      *health.LastReload->Error);
  }
  // Only a reload of a file that lists none leaves a polling observer without subscriptions.
  if (health.Observer == metrics::ObserverState::kPolling && health.Subscriptions == 0) {
    reasons.push_back("there are no subscriptions: nobody is texted about alerts");
  }
  // The end time is told only when it is known.
  if (health.SmsSendingSuspended) {
    reasons.push_back("SMS sending is suspended" +
                      (health.SuspendedUntil ? " until " + UtcText(*health.SuspendedUntil) : std::string()) +
                      ": no SMS provider is usable");
  }
  if (health.Pair) {
    const metrics::PairHealth& pair = *health.Pair;
    // An uncoordinated node puts its coordination error inside this reason; the else branch tells
    // it for the other roles, so the error appears once.
    if (pair.Role == etcd::PairRoleName(etcd::PairRole::kUncoordinated)) {
      reasons.push_back("this node polls and sends without coordination" +
                        (pair.CoordinationError ? ": " + *pair.CoordinationError : std::string()) +
                        "; the other node may send the same alerts");
    } else if (pair.CoordinationError) {
      reasons.push_back("coordination lost: " + *pair.CoordinationError);
    }
    if (pair.NoLiveLeader) reasons.push_back("no live leader is confirmed: " + *pair.NoLiveLeader);
    if (pair.DataDiffers) reasons.push_back(*pair.DataDiffers);
  }
  // With a pair, a failed write is no reason against the service, though HealthRoute still reports
  // the error.
  if (health.State && health.State->WriteError && !health.Pair) {
    reasons.push_back("the memory of alerts cannot be written to " + health.State->File +
                      ", so a restart may repeat alarms or miss clears: " + *health.State->WriteError);
  }
  // Every reason fails the verdict, so anything added above as mere information would turn the
  // reply into a 503.
  verdict.Ok = reasons.empty();
  return verdict;
}

void HealthRoute(const metrics::Metrics& metrics, std::chrono::seconds bound, RouteReply& reply) {
  // Taken once: a second call could return a state that the verdict was not based on.
  const metrics::HealthSnapshot health = metrics.Health();
  const HealthVerdict verdict = JudgeHealth(health, bound);
  const TimePoint now = health.Now;

  metrics::HealthReport report;
  report.Ok = verdict.Ok;
  report.Reasons = verdict.Reasons;
  report.Observer = observerName(health.Observer);
  // Left unset when there is no error text.
  if (!health.ObserverError.empty()) report.ObserverError = health.ObserverError;
  report.LastSuccessfulPollAgeSeconds = age(now, health.LastSuccessfulPoll);
  report.PollAgeBoundSeconds = bound.count();
  report.LastStatusError = health.LastStatusError;
  report.LastAlertListFetchAgeSeconds = age(now, health.LastAlertListFetch);
  report.LastCounterHandled = health.LastCounterHandled;
  report.Subscriptions = health.Subscriptions;
  report.SubscribedRegionsUnderAlert = health.SubscribedRegionsUnderAlert;
  for (const metrics::SubscribedAlert& r : health.SubscribedAlerts) {
    std::vector<std::string> types;
    for (const region::AlertType type : r.Types.Types()) types.emplace_back(region::AlertTypeName(type));
    report.RegionsUnderAlert.push_back({r.Id, r.Name, std::move(types)});
  }
  for (const metrics::ProviderState& p : health.Providers) report.Providers.push_back({p.Name, p.Priority, p.Mark, p.Balance});
  report.SmsSendingSuspended = health.SmsSendingSuspended;
  if (health.SuspendedUntil) report.SmsSendingSuspendedUntil = UtcText(*health.SuspendedUntil);
  if (health.LastReload) {
    report.LastReload = metrics::HealthReport::Reload{UtcText(health.LastReload->When),
                                                      ageSeconds(now, health.LastReload->When), health.LastReload->Error};
  }
  if (health.State) {
    const metrics::StateHealth& state = *health.State;
    report.StateFile = metrics::HealthReport::State{
        state.File, state.Remembered, state.LastWrite ? std::optional(UtcText(*state.LastWrite)) : std::nullopt,
        age(now, state.LastWrite), state.WriteError};
  }
  if (health.Pair) {
    report.Role = health.Pair->Role;
    report.Leader = health.Pair->Leader;
  }
  // What did not reach a phone is told, never a fault of the service: a phone that is off is no failure.
  if (health.Delivery) {
    const metrics::DeliveryHealth& d = *health.Delivery;
    report.DeliveryReports = metrics::HealthReport::Delivery{
        d.Followed, d.Sms, d.Delivered, d.Resent, d.DeliveredOnSecondTry, d.NotReached,
        d.Sms > 0 ? std::optional(std::round(1000.0 * static_cast<double>(d.Delivered) / static_cast<double>(d.Sms)) / 1000)
                  : std::nullopt};
  }
  // The body is the full report in both cases, so a 503 also carries its reasons.
  reply.status = verdict.Ok ? 200 : 503;
  reply.contentType = "application/json; charset=utf-8";
  reply.body = metrics::EncodeHealthReport(report);
}

}  // namespace kelvaro::server::http

#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "server/http/route.h"

namespace kelvaro::server::http {

// The most time that may pass between two successful status polls of an observer that is watching
// alerts: after a success, the alert-list fetch (one request), then one failed cycle (the polling
// wait, the request, the wait after an error), then a successful one (the polling wait and the
// request). That is 2 x polling period + 3 x request limit + error wait; 57 s with the defaults
// (1 s, 15 s, 10 s). The SMS sent for a change are not allowed for: while a cycle is still sending,
// new alerts are not being looked for.
std::chrono::seconds HealthPollBound(std::chrono::seconds pollingPeriod, std::chrono::milliseconds requestTimeout,
                                     std::chrono::seconds errorWait);

// Whether alerts are being watched, and why not, in words ("the alert observer is still starting").
// Ok only while the observer polls, its last successful status poll is younger than `bound`, the
// last reload of the subscriptions (if any) succeeded, there is at least one subscription, and
// sending is not suspended.
struct HealthVerdict {
  bool Ok = false;
  std::vector<std::string> Reasons;
};
HealthVerdict JudgeHealth(const metrics::HealthSnapshot& health, std::chrono::seconds bound);

// GET and HEAD /healthz: a JSON object with "status" "ok" (200) or "failing" (503), "reasons" and the
// state the verdict rests on. Takes one short look at `metrics`; never waits for the observer.
void HealthRoute(const metrics::Metrics& metrics, std::chrono::seconds bound, RouteReply& reply);

}  // namespace kelvaro::server::http

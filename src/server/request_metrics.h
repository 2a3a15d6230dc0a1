#pragma once

#include <chrono>

#include "common/peer.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"

namespace kelvaro::server {

// Times the REST layer's exchanges into the service's metrics, by peer. `metrics` must outlive it.
class RequestMetrics final : public restapi::IRequestObserver {
 public:
  explicit RequestMetrics(metrics::Metrics& metrics) : metrics_(metrics) {}

  void RequestFinished(Peer peer, std::chrono::nanoseconds duration) override { metrics_.RequestTook(peer, duration); }

 private:
  metrics::Metrics& metrics_;
};

}  // namespace kelvaro::server

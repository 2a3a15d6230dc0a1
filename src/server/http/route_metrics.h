#pragma once

#include "metrics/metrics.h"
#include "server/http/route.h"

namespace kelvaro::server::http {

// GET /metrics: the Prometheus text exposition (format 0.0.4) of `metrics`.
void MetricsRoute(const metrics::Metrics& metrics, RouteReply& reply);

}  // namespace kelvaro::server::http

/*
 * Answers with the text that the metrics object renders, always with status 200.
 */
#include "server/http/route_metrics.h"

namespace kelvaro::server::http {

void MetricsRoute(const metrics::Metrics& metrics, RouteReply& reply) {
  reply.status = 200;
  reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
  reply.body = metrics.Exposition();
}

}  // namespace kelvaro::server::http

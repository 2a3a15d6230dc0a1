/*
 * Answers a request with status 200 and a JSON object whose single member, "version", holds what
 * cli::Version() returns.
 */
#include "server/route_version.h"

#include <nlohmann/json.hpp>

#include "cli/cmd_version.h"

namespace kelvaro::server {

void VersionRoute(RouteReply& reply) {
  const nlohmann::ordered_json body = {{"version", cli::Version()}};
  reply.status = 200;
  reply.contentType = "application/json; charset=utf-8";
  reply.body = body.dump();
}

}  // namespace kelvaro::server

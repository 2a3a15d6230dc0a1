/*
 * Answers with the build's version as a JSON object; the library's serializer does the quoting and
 * escaping.
 */
#include "server/http/route_version.h"

#include <nlohmann/json.hpp>

#include "common/version.h"

namespace kelvaro::server::http {

void VersionRoute(RouteReply& reply) {
  const nlohmann::ordered_json body = {{"version", kVersion}};
  reply.status = 200;
  reply.contentType = "application/json; charset=utf-8";
  reply.body = body.dump();
}

}  // namespace kelvaro::server::http

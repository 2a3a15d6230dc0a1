#pragma once

#include "server/http/route.h"

namespace kelvaro::server::http {

// GET /version: status 200, "application/json; charset=utf-8", body {"version":"<kVersion>"}.
void VersionRoute(RouteReply& reply);

}  // namespace kelvaro::server::http

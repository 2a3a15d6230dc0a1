#pragma once

#include <functional>
#include <string>

namespace kelvaro::server::http {

// What a route of the service's HTTP endpoint answers. A status of 0 means that none was set.
struct RouteReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// A route of the HTTP endpoint. It may throw: the endpoint's crash recovery catches and reports it,
// and the request then ends with the status already set, or 200, and the body set so far.
using RouteHandler = std::function<void(RouteReply&)>;

}  // namespace kelvaro::server::http

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "restapi/utils.h"

namespace kelvaro::test {

// Asks `method` `target` (a path with any query) of the HTTP endpoint at 127.0.0.1:`port` through
// the REST layer, straight (no proxy, a redirect is the reply), on a new connection, within 10 s;
// a POST sends a short form body. None when no reply came within `limit`.
std::optional<restapi::Reply> AskLocal(int port, const std::string& target, const std::string& method = "GET",
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// The first value of header `name` in `reply`; empty when it has none.
std::string HeaderOf(const restapi::Reply& reply, std::string_view name);

}  // namespace kelvaro::test

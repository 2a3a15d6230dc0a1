#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace kelvaro::test {

// The alert service's status reply: its action counter, which moves whenever an alert starts or ends.
inline CannedReply StatusReply(uint64_t counter) {
  return {200, "{\"lastActionIndex\":" + std::to_string(counter) + "}"};
}

// The alert service's list of regions under alert: each of `ids` as a State with no alert details.
inline CannedReply AlertListReply(const std::vector<std::string>& ids) {
  std::string list = "[";
  for (const std::string& id : ids) {
    list += (list.size() > 1 ? "," : "") + std::string(R"({"regionId":")") + id +
            R"(","regionType":"State","lastUpdate":"2026-12-15T10:00:00Z","activeAlerts":[]})";
  }
  return {200, list + "]"};
}

}  // namespace kelvaro::test

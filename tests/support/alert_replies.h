#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// One region of an alert list with its active alerts: the JSON values of their "type" members as
// written ("\"AIR\"", "null"; an empty text for an alert without a "type").
struct TypedRegion {
  std::string id;
  std::vector<std::string> types;
};

// The alert service's list of regions under alert, each with one active alert per type, as the
// service writes them.
inline CannedReply TypedAlertListReply(const std::vector<TypedRegion>& regions) {
  std::string list = "[";
  for (const TypedRegion& region : regions) {
    std::string active;
    for (const std::string& type : region.types) {
      active += std::string(active.empty() ? "" : ",") + R"({"regionId":")" + region.id + R"(","regionType":"State")" +
                (type.empty() ? "" : R"(,"type":)" + type) + R"(,"lastUpdate":"2026-12-15T10:00:00Z"})";
    }
    list += (list.size() > 1 ? "," : "") + std::string(R"({"regionId":")") + region.id +
            R"(","regionType":"State","lastUpdate":"2026-12-15T10:00:00Z","activeAlerts":[)" + active + "]}";
  }
  return {200, list + "]"};
}

// `names` as the quoted JSON texts TypedRegion takes.
inline std::vector<std::string> Quoted(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back("\"" + name + "\"");
  return quoted;
}

// An alert service whose list the test changes while a service polls it: each change moves the
// status counter on. Several fake servers may answer for it (one per node of a pair); what it lists
// lives as long as the last of their handlers.
class ChangingAlerts {
 public:
  // `server` answers the status and the list, and "[]" for anything else (a region's own record,
  // asked for at start-up).
  void ServeOn(FakeHttpServer& server) const {
    server.Handle("GET", "/api/v3/alerts/status", [state = state_](const RecordedRequest&) {
      const std::scoped_lock lock(state->mutex);
      return StatusReply(state->counter);
    });
    server.Handle("GET", "/api/v3/alerts", [state = state_](const RecordedRequest&) {
      const std::scoped_lock lock(state->mutex);
      return TypedAlertListReply(state->regions);
    });
    server.HandleAll([](const RecordedRequest&) { return CannedReply{200, "[]"}; });
  }
  // From now on `regions` are under alert.
  void ListTyped(std::vector<TypedRegion> regions) {
    const std::scoped_lock lock(state_->mutex);
    state_->regions = std::move(regions);
    ++state_->counter;
  }
  // From now on `ids` are under alert, with no alert details.
  void List(const std::vector<std::string>& ids) {
    std::vector<TypedRegion> regions;
    for (const std::string& id : ids) regions.push_back({id, {}});
    ListTyped(std::move(regions));
  }

 private:
  struct State {
    std::mutex mutex;
    uint64_t counter = 1;               // guarded by mutex
    std::vector<TypedRegion> regions;  // guarded by mutex
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvaro::test

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "region/alert_type.h"
#include "region/dto_region.h"
#include "restapi/utils.h"

namespace kelvaro::restapi::alertapi {

// A point in time as the alert service writes it (RFC 3339), with the offset it was written in.
// The zero value stands for a missing or null time.
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  std::chrono::minutes offset{0};

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Reads "2026-12-15T10:20:30Z", "2026-12-15T10:20:30.5+02:00" and the like; anything else fails, and
// so does a time the clock cannot hold (before 1677-09-21 or after 2262-04-11).
[[nodiscard]] Result<Timestamp> ParseRfc3339(std::string_view text);

struct DtoActiveAlert {
  std::string RegionId;
  std::string RegionType;
  std::string Type;
  Timestamp LastUpdate;
};

// One region with its active alerts.
struct DtoRegionAlert {
  std::string RegionId;
  std::string RegionType;
  std::string RegionName;
  std::string RegionEngName;
  Timestamp LastUpdate;
  std::vector<DtoActiveAlert> ActiveAlerts;
};

// The most names outside the known types that ReadAlertTypes gives for one record, and the longest
// shown form of one, in bytes.
inline constexpr size_t kMaxUnknownTypeNames = 8;
inline constexpr size_t kMaxUnknownTypeNameBytes = 64;

// The kinds of alert one region record lists.
struct RecordAlertTypes {
  // Never empty: an alert without a type or with a name the service does not use, and a record
  // without any active alert, count as kUnnamed.
  region::AlertTypeSet Types;
  // The names outside the known types, each once, in record order, as a terminal may show them
  // (ShownLine: no control characters, cut to kMaxUnknownTypeNameBytes); at most
  // kMaxUnknownTypeNames, the rest left out. An empty name is not listed.
  std::vector<std::string> UnknownNames;
};

// The types of `record`'s active alerts. However many alerts, and whatever text their types hold,
// the result stays small, and the work grows only with the record's size.
RecordAlertTypes ReadAlertTypes(const DtoRegionAlert& record);

// What Status gives: the counter (the last known one when the call failed) and the error, if any.
struct StatusResult {
  uint64_t lastActionIndex = 0;
  std::optional<Error> error;
};

// Client of the alert service's REST API, version 3. Every call sends the configured key as the
// whole value of the Authorization header and returns the service's error or the decoding error.
// Thread-safe; Status is meant to be called by one task.
class ApiUkraineAlert {
 public:
  ApiUkraineAlert(const RestClient& rest, std::string baseUrl, std::string apiKey)
      : rest_(rest), baseUrl_(std::move(baseUrl)), apiKey_(std::move(apiKey)) {}

  // The top level of the region tree, each region with its children.
  [[nodiscard]] Result<std::vector<region::DtoRegion>> Regions() const;
  // The regions under alert now.
  [[nodiscard]] Result<std::vector<DtoRegionAlert>> Alerts() const;
  // The first record for one region, or none when the service lists none.
  [[nodiscard]] Result<std::optional<DtoRegionAlert>> AlertInRegion(std::string_view regionId) const;
  // The change counter; a success also becomes LastKnownActionIndex.
  StatusResult Status();
  // The last counter that Status received, 0 before the first success.
  uint64_t LastKnownActionIndex() const { return lastKnownActionIndex_.load(); }

  std::string StatusUrl() const { return baseUrl_ + "/api/v3/alerts/status"; }
  std::string AlertsUrl() const { return baseUrl_ + "/api/v3/alerts"; }

 private:
  Result<std::string> get(const std::string& url) const;

  const RestClient& rest_;
  const std::string baseUrl_;
  const std::string apiKey_;
  std::atomic<uint64_t> lastKnownActionIndex_{0};
};

}  // namespace kelvaro::restapi::alertapi

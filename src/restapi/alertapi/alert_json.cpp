/*
 * Decodes the alert service's reply bodies into records in two steps: the text is parsed to a JSON
 * document, then the fields are copied out by key. Region trees are handed to the region decoder,
 * while alert records and their nested alerts are read here. Each function stops at the first
 * error and returns it in place of a partial result, so one bad element fails the whole reply.
 */
#include "restapi/alertapi/alert_json.h"

#include "common/wire/json.h"
#include "region/dto_region_json.h"

namespace kelvaro::restapi::alertapi {
namespace {

using json::Json;

// A missing or null key leaves `out` as it was, which for the callers here is the zero Timestamp
// of a fresh record. An empty string is not treated as missing: it goes to ParseRfc3339 and fails
// there.
Result<void> readTime(const Json& object, std::string_view key, Timestamp& out) {
  const Json* value = json::Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return std::unexpected(json::TypeError(*value, "time", key));
  auto parsed = ParseRfc3339(value->get<std::string>());
  if (!parsed) return std::unexpected(parsed.error());
  out = *parsed;
  return {};
}

Result<DtoActiveAlert> decodeActiveAlert(const Json& value) {
  DtoActiveAlert alert;
  const auto isObject = json::ExpectObject(value, "activeAlerts");
  if (!isObject) return std::unexpected(isObject.error());
  // A null element is kept as a record with empty fields rather than skipped, so ReadAlertTypes
  // counts such an alert as kUnnamed.
  if (!*isObject) return alert;
  if (auto r = json::ReadString(value, "regionId", alert.RegionId); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "regionType", alert.RegionType); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "type", alert.Type); !r) return std::unexpected(r.error());
  if (auto r = readTime(value, "lastUpdate", alert.LastUpdate); !r) return std::unexpected(r.error());
  return alert;
}

Result<DtoRegionAlert> decodeRegionAlert(const Json& value) {
  DtoRegionAlert region;
  const auto isObject = json::ExpectObject(value, "DtoRegionAlert");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return region;
  if (auto r = json::ReadString(value, "regionId", region.RegionId); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "regionType", region.RegionType); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "regionName", region.RegionName); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "regionEngName", region.RegionEngName); !r) return std::unexpected(r.error());
  if (auto r = readTime(value, "lastUpdate", region.LastUpdate); !r) return std::unexpected(r.error());
  // A missing or null list leaves ActiveAlerts empty, so neither can be told apart from an empty
  // array afterwards.
  if (const Json* alerts = json::Find(value, "activeAlerts"); alerts != nullptr && !alerts->is_null()) {
    if (!alerts->is_array()) return std::unexpected(json::TypeError(*alerts, "[]DtoActiveAlert", "activeAlerts"));
    for (const Json& element : *alerts) {
      auto alert = decodeActiveAlert(element);
      if (!alert) return std::unexpected(alert.error());
      region.ActiveAlerts.push_back(std::move(*alert));
    }
  }
  return region;
}

}  // namespace

Result<std::vector<region::DtoRegion>> DecodeRegionsReply(std::string_view body) {
  const auto document = json::ParseObject(body, "RegionsResponse");
  if (!document) return std::unexpected(document.error());
  const Json* states = json::Find(*document, "states");
  if (states == nullptr) return std::vector<region::DtoRegion>{};
  auto list = region::DecodeRegionList(*states);
  if (!list) return std::unexpected(list.error());
  // The inner optional is none for a null "states", which is folded into an empty list here.
  return list->value_or(std::vector<region::DtoRegion>{});
}

Result<std::vector<DtoRegionAlert>> DecodeAlertsReply(std::string_view body) {
  const auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  std::vector<DtoRegionAlert> list;
  if (document->is_null()) return list;
  if (!document->is_array()) return std::unexpected(json::TypeError(*document, "[]DtoRegionAlert", "alerts"));
  for (const Json& element : *document) {
    auto region = decodeRegionAlert(element);
    if (!region) return std::unexpected(region.error());
    list.push_back(std::move(*region));
  }
  return list;
}

Result<std::optional<DtoRegionAlert>> DecodeAlertInRegionReply(std::string_view body) {
  // Reuses the decoder of the full list, so a malformed record after the first one still fails the
  // call, and a null body gives none, like an empty array.
  auto list = DecodeAlertsReply(body);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<DtoRegionAlert>{};
  return std::optional<DtoRegionAlert>(std::move(list->front()));
}

Result<uint64_t> DecodeStatusReply(std::string_view body) {
  const auto document = json::ParseObject(body, "statusResponse");
  if (!document) return std::unexpected(document.error());
  uint64_t index = 0;
  if (auto r = json::ReadUint64(*document, "lastActionIndex", index); !r) return std::unexpected(r.error());
  return index;
}

}  // namespace kelvaro::restapi::alertapi

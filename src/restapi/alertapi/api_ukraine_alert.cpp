#include "restapi/alertapi/api_ukraine_alert.h"

#include <charconv>

#include "common/json.h"
#include "region/dto_region_json.h"

namespace kelvaro::restapi::alertapi {
namespace {

using json::Json;
using region::DtoRegion;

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

Result<std::vector<DtoRegionAlert>> decodeRegionAlerts(const std::string& body) {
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

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, size_t pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + pos, text.data() + pos + width, out).ec == std::errc();
}

}  // namespace

Result<Timestamp> ParseRfc3339(std::string_view text) {
  const auto fail = [&] { return Fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid format"); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return fail();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail();

  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[pos] == '.') {
    const size_t start = ++pos;
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail();
    for (size_t n = pos - start; n < 9; ++n) value *= 10;
    fraction = std::chrono::nanoseconds(value);
  }
  std::chrono::minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = std::chrono::minutes((text[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();

  const auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + fraction;
  return Timestamp{local - offset, offset};
}

Result<std::string> ApiUkraineAlert::get(const std::string& url) const {
  auto request = NewRequest("GET", url);
  if (!request) return std::unexpected(request.error());
  // The service takes the bare key, with no scheme word.
  request->headers.Add("Authorization", apiKey_);
  return rest_.DoRequest(*request);
}

Result<std::vector<DtoRegion>> ApiUkraineAlert::Regions() const {
  const auto body = get(baseUrl_ + "/api/v3/regions");
  if (!body) return std::unexpected(body.error());
  const auto document = json::ParseObject(*body, "RegionsResponse");
  if (!document) return std::unexpected(document.error());
  const Json* states = json::Find(*document, "states");
  if (states == nullptr) return std::vector<DtoRegion>{};
  auto list = region::DecodeRegionList(*states);
  if (!list) return std::unexpected(list.error());
  return list->value_or(std::vector<DtoRegion>{});
}

Result<std::vector<DtoRegionAlert>> ApiUkraineAlert::Alerts() const {
  const auto body = get(AlertsUrl());
  if (!body) return std::unexpected(body.error());
  return decodeRegionAlerts(*body);
}

Result<std::optional<DtoRegionAlert>> ApiUkraineAlert::AlertInRegion(std::string_view regionId) const {
  // One path segment, whatever the id holds: "../x" must not reach another endpoint.
  const auto body = get(AlertsUrl() + "/" + PathEscape(regionId));
  if (!body) return std::unexpected(body.error());
  auto list = decodeRegionAlerts(*body);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::optional<DtoRegionAlert>{};
  return std::optional<DtoRegionAlert>(std::move(list->front()));
}

StatusResult ApiUkraineAlert::Status() {
  const auto fail = [this](Error error) { return StatusResult{lastKnownActionIndex_.load(), std::move(error)}; };
  const auto body = get(StatusUrl());
  if (!body) return fail(body.error());
  const auto document = json::ParseObject(*body, "statusResponse");
  if (!document) return fail(document.error());
  uint64_t index = 0;
  if (auto r = json::ReadUint64(*document, "lastActionIndex", index); !r) return fail(r.error());
  lastKnownActionIndex_.store(index);
  return StatusResult{index, std::nullopt};
}

}  // namespace kelvaro::restapi::alertapi

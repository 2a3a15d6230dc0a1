/*
 * Fetches region, alert and status replies over REST, and holds the time parser and the alert type
 * reader that work on their contents. The fetching methods send their URL through get, which adds
 * the key, and pass the body to the matching decoder; the alert decoder in turn calls
 * ParseRfc3339. ReadAlertTypes is a separate step over an already decoded record. The one state
 * that changes is the last known action index, written by Status on success and read back when it
 * fails.
 */
#include "restapi/alertapi/api_ukraine_alert.h"

#include <algorithm>
#include <charconv>

#include "common/text/shown_text.h"
#include "restapi/alertapi/alert_json.h"

namespace kelvaro::restapi::alertapi {
namespace {

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, size_t pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + pos, text.data() + pos + width, out).ec == std::errc();
}

using Clock = std::chrono::sys_time<std::chrono::nanoseconds>;

// `whole` plus `fraction` (under one second) on the clock, or none when the point lies outside what
// its 64 bits of nanoseconds hold, 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
// Computed without ever leaving that range, where the arithmetic would overflow.
std::optional<Clock> onClock(std::chrono::sys_seconds whole, std::chrono::nanoseconds fraction) {
  using std::chrono::seconds;
  // The whole seconds nearest to the two ends, from inside: they convert exactly.
  constexpr std::chrono::sys_seconds kFirstWhole = std::chrono::ceil<seconds>(Clock::min());
  constexpr std::chrono::sys_seconds kLastWhole = std::chrono::floor<seconds>(Clock::max());
  // One second before kFirstWhole is still let through, because a large enough fraction can lift
  // it into range; the branch below decides that.
  if (whole < kFirstWhole - seconds(1) || whole > kLastWhole) return std::nullopt;
  if (whole < kFirstWhole) {
    // Steps back from kFirstWhole instead of converting `whole`, which would overflow. With a
    // fraction of 0.145224192 s, back is 0.854775808 s, exactly the room down to Clock::min(), so
    // the earliest point is still accepted; one nanosecond earlier is refused.
    const auto back = seconds(1) - fraction;
    if (back > Clock(kFirstWhole) - Clock::min()) return std::nullopt;
    return Clock(kFirstWhole) - back;
  }
  if (whole == kLastWhole && fraction > Clock::max() - Clock(kLastWhole)) return std::nullopt;
  return Clock(whole) + fraction;
}

}  // namespace

RecordAlertTypes ReadAlertTypes(const DtoRegionAlert& record) {
  RecordAlertTypes read;
  for (const DtoActiveAlert& alert : record.ActiveAlerts) {
    if (const auto named = region::FindNamedAlertType(alert.Type)) {
      read.Types.Insert(*named);
      continue;
    }
    // Inserted before the name is considered, so an alert counts even when its name is empty or
    // the list of names is full.
    read.Types.Insert(region::AlertType::kUnnamed);
    if (alert.Type.empty() || read.UnknownNames.size() == kMaxUnknownTypeNames) continue;
    // A few bytes past the limit are enough to show that the name was cut, whatever its length.
    std::string shown =
        ShownLine(std::string_view(alert.Type).substr(0, kMaxUnknownTypeNameBytes + 4), kMaxUnknownTypeNameBytes);
    // Compares the cut forms, so two long names that are shown alike are listed once.
    if (std::ranges::find(read.UnknownNames, shown) == read.UnknownNames.end()) {
      read.UnknownNames.push_back(std::move(shown));
    }
  }
  if (read.Types.Empty()) read.Types.Insert(region::AlertType::kUnnamed);
  return read;
}

Result<Timestamp> ParseRfc3339(std::string_view text) {
  const auto fail = [&] { return Fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid format"); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length check has to stand before the first direct index into `text`; 20 is the 19
  // characters of date and time plus at least one for the zone.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return fail();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days the month does not have, such as 30 February. A leap second written as
  // 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail();

  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (text[pos] == '.') {
    const size_t start = ++pos;
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the value is cut to nanoseconds, not
      // rounded, and cannot overflow.
      if (pos - start < 9) value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail();
    // Scales to nanoseconds: ".5" gives 5, multiplied by ten eight times to 500000000.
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
    // The sign covers the minutes as well: "-05:30" gives -330.
    offset = std::chrono::minutes((text[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();

  const std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) + std::chrono::seconds(second);
  // A time of 10:20:30.5+02:00 becomes 08:20:30 UTC plus 500000000 ns. The subtraction stays in
  // whole seconds, which hold any four-digit year; only onClock moves to nanoseconds.
  const auto utc = onClock(local - offset, fraction);
  if (!utc) return Fail("parsing time \"" + std::string(text) + "\": out of range (1677-09-21 to 2262-04-11)");
  return Timestamp{*utc, offset};
}

Result<std::string> ApiUkraineAlert::get(const std::string& url) const {
  auto request = NewRequest("GET", url);
  if (!request) return std::unexpected(request.error());
  // The service takes the bare key, with no scheme word.
  request->headers.Add("Authorization", apiKey_);
  request->peer = Peer::kAlert;
  return rest_.DoRequest(*request);
}

Result<std::vector<region::DtoRegion>> ApiUkraineAlert::Regions() const {
  const auto body = get(baseUrl_ + "/api/v3/regions");
  if (!body) return std::unexpected(body.error());
  return DecodeRegionsReply(*body);
}

Result<std::vector<DtoRegionAlert>> ApiUkraineAlert::Alerts() const {
  const auto body = get(AlertsUrl());
  if (!body) return std::unexpected(body.error());
  return DecodeAlertsReply(*body);
}

Result<std::optional<DtoRegionAlert>> ApiUkraineAlert::AlertInRegion(std::string_view regionId) const {
  // One path segment, whatever the id holds: "../x" must not reach another endpoint.
  const auto body = get(AlertsUrl() + "/" + PathEscape(regionId));
  if (!body) return std::unexpected(body.error());
  return DecodeAlertInRegionReply(*body);
}

StatusResult ApiUkraineAlert::Status() {
  const auto fail = [this](Error error) { return StatusResult{lastKnownActionIndex_.load(), std::move(error)}; };
  const auto body = get(StatusUrl());
  if (!body) return fail(body.error());
  const auto index = DecodeStatusReply(*body);
  if (!index) return fail(index.error());
  // Reached only when both the request and the decoding succeeded, so a failed call leaves the
  // earlier counter in place.
  lastKnownActionIndex_.store(*index);
  return StatusResult{*index, std::nullopt};
}

}  // namespace kelvaro::restapi::alertapi

// RFC 3339 times as the alert service writes them. A time that is read must hold exactly the date
// and time of day that its text shows, and written back in full it must read as the same time.

#include <chrono>
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "restapi/alertapi/api_ukraine_alert.h"

using kelvaro::fuzz::Require;
using kelvaro::restapi::alertapi::Timestamp;

namespace {

using namespace std::chrono;

// The time in its own offset, as "YYYY-MM-DDTHH:MM:SS" and the nanoseconds of the second, worked out
// in whole seconds so that nothing overflows near the ends of the clock's range.
std::string localDateTime(const Timestamp& t, nanoseconds& fraction) {
  const nanoseconds sinceEpoch = t.utc.time_since_epoch();
  fraction = sinceEpoch % seconds(1);
  // Stepping towards zero first cannot overflow.
  seconds whole = duration_cast<seconds>(sinceEpoch - fraction);
  if (fraction < nanoseconds(0)) {
    fraction += seconds(1);
    whole -= seconds(1);
  }
  const sys_seconds local = sys_seconds(whole) + t.offset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(local - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::string fullText(const Timestamp& t) {
  nanoseconds fraction{};
  const std::string dateTime = localDateTime(t, fraction);
  const long offsetMinutes = static_cast<long>(t.offset.count());
  const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[80];
  std::snprintf(text, sizeof text, "%s.%09ld%c%02ld:%02ld", dateTime.c_str(), static_cast<long>(fraction.count()),
                offsetMinutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
  return text;
}

bool yearCertainlyOnTheClock(std::string_view text) {
  int year = 0;
  for (size_t i = 0; i < 4 && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    year = year * 10 + (text[i] - '0');
  }
  return text.size() >= 4 && year >= 1679 && year <= 2261;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kelvaro::fuzz::AsText(data, size);
  const auto parsed = kelvaro::restapi::alertapi::ParseRfc3339(text);
  if (!parsed) {
    // The error quotes the text, which may itself say "out of range": look only at what follows it.
    const std::string& message = parsed.error().Message();
    Require(!yearCertainlyOnTheClock(text) || !message.ends_with("\": out of range (1677-09-21 to 2262-04-11)"),
            "a year well inside the clock's range is never out of range");
    return 0;
  }
  nanoseconds fraction{};
  Require(localDateTime(*parsed, fraction) == text.substr(0, 19), "the time holds the date and time of day written");
  const auto again = kelvaro::restapi::alertapi::ParseRfc3339(fullText(*parsed));
  Require(again.has_value() && *again == *parsed, "the time written in full reads as the same time");
  return 0;
}

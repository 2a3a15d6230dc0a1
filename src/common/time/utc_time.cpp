#include "common/time/utc_time.h"

#include <cstdio>

namespace kelvaro {

std::string UtcText(std::chrono::sys_seconds when) {
  using namespace std::chrono;
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss time(when - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string UtcText(std::chrono::system_clock::time_point when) {
  return UtcText(std::chrono::floor<std::chrono::seconds>(when));
}

std::string UtcTextMillis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(when);
  const auto fraction = (millis - floor<seconds>(millis)).count();
  std::string text = UtcText(when);
  char digits[8];
  std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(fraction));
  text.insert(text.size() - 1, digits);
  return text;
}

Result<std::chrono::sys_seconds> ParseUtcText(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, digits where the pattern has 9.
  static constexpr std::string_view kPattern = "9999-99-99T99:99:99Z";
  bool shaped = text.size() == kPattern.size();
  for (size_t i = 0; shaped && i < text.size(); ++i) {
    shaped = kPattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kPattern[i];
  }
  if (!shaped) return Fail("\"" + std::string(text.substr(0, 40)) + "\" is not a UTC time like 2026-12-17T21:53:00Z");
  const auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  if (!date.ok() || date.year() < year(1970) || hour > 23 || minute > 59 || second > 59) {
    return Fail("\"" + std::string(text) + "\" is not a valid time");
  }
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace kelvaro

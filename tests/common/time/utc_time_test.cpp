#include "common/time/utc_time.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

using namespace std::chrono;

TEST(UtcTime, WholeSecondsBelowTheTimeAndBackFromTheOneForm) {
  const sys_seconds late = sys_days(year(9999) / December / 31) + 23h + 59min + 59s;
  EXPECT_EQ("1970-01-01T00:00:00Z", UtcText(sys_seconds{}));
  EXPECT_EQ("9999-12-31T23:59:59Z", UtcText(late));
  const system_clock::time_point when = sys_days(year(2026) / December / 17) + 21h + 53min + 7s + 987654us;
  EXPECT_EQ("2026-12-17T21:53:07Z", UtcText(when));
  EXPECT_EQ("2026-12-17T21:53:07.987Z", UtcTextMillis(when));
  EXPECT_EQ(late, ParseUtcText("9999-12-31T23:59:59Z"));
  EXPECT_EQ(floor<seconds>(when), ParseUtcText(UtcText(when)));
  for (const char* bad : {"2026-12-17T21:53:07.987Z", "2026-12-17 21:53:07Z", "2026-02-30T00:00:00Z",
                          "1969-12-31T23:59:59Z", "2026-12-17T24:00:00Z", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUtcText(bad));
  }
}

}  // namespace
}  // namespace kelvaro

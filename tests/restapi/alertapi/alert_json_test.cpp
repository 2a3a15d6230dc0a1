#include "restapi/alertapi/alert_json.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/nested_region.h"

namespace kelvaro::restapi::alertapi {
namespace {

using region::DtoRegion;
using test::NestedRegionJson;

std::string regionsReply(int depth) { return R"({"states":[)" + NestedRegionJson(depth) + "]}"; }

int depthOf(const DtoRegion& region) {
  int depth = 1;
  for (const DtoRegion* r = &region; !r->Children().empty(); r = &r->Children().front()) ++depth;
  return depth;
}

TEST(RegionsReply, TreesDecodeTo64LevelsAndDeeperOnesAreAnErrorNotAStackOverflow) {
  const auto deepest = DecodeRegionsReply(regionsReply(64));
  ASSERT_TRUE(deepest) << deepest.error().Message();
  ASSERT_EQ(1u, deepest->size());
  EXPECT_EQ(64, depthOf(deepest->front()));

  // 15000 levels once overflowed the stack in the decoder's recursion.
  for (const int depth : {65, 15000}) {
    SCOPED_TRACE(depth);
    const auto refused = DecodeRegionsReply(regionsReply(depth));
    ASSERT_FALSE(refused);
    EXPECT_EQ("region tree nested deeper than 64 levels", refused.error().Message());
  }
  // A null region on the 65th level is a 65th level too.
  const std::string nullAt65 = R"({"states":[)" + NestedRegionJson(64).insert(64 * 19, "null") + "]}";
  const auto refused = DecodeRegionsReply(nullAt65);
  ASSERT_FALSE(refused);
  EXPECT_EQ("region tree nested deeper than 64 levels", refused.error().Message());
}

using Clock = std::chrono::sys_time<std::chrono::nanoseconds>;

TEST(Rfc3339, TimesTheClockCannotHoldAreErrorsNotWrappedValues) {
  struct Case {
    const char* text;
    std::optional<Clock> utc;  // none: out of range
  };
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775807Z", Clock::max()},
      {"2262-04-12T01:47:16.854775807+02:00", Clock::max()},
      {"1677-09-21T00:12:43.145224192Z", Clock::min()},
      {"1677-09-20T23:12:43.145224192-01:00", Clock::min()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"2602-12-15T10:20:30.5+02:00", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1013-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseRfc3339(c.text);
    if (c.utc) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(*c.utc, parsed->utc);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ("parsing time \"" + std::string(c.text) + "\": out of range (1677-09-21 to 2262-04-11)",
                parsed.error().Message());
    }
  }
}

TEST(AlertsReply, ATimeOutsideTheClocksRangeFailsTheWholeReply) {
  const auto alerts = DecodeAlertsReply(R"([{"regionId":"9","lastUpdate":"2026-12-15T08:00:00Z"},
    {"regionId":"10","activeAlerts":[{"type":"AIR","lastUpdate":"1013-12-15T08:00:00Z"}]}])");
  ASSERT_FALSE(alerts);
  EXPECT_EQ("parsing time \"1013-12-15T08:00:00Z\": out of range (1677-09-21 to 2262-04-11)", alerts.error().Message());
}

}  // namespace
}  // namespace kelvaro::restapi::alertapi

/*
 * Checks how replies of the alert service turn into region trees, times and alert types, with the
 * limits that keep odd input from doing harm. Region trees are built as text and must be refused
 * past 64 levels; times are compared with the exact ends of the nanosecond clock. For alert types,
 * alertsOfTypes builds the list, and typesOf decodes it, runs ReadAlertTypes and flattens the set
 * and the unknown names into one text. That text lets a single comparison cover both.
 */
#include "restapi/alertapi/alert_json.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/nested_region.h"

namespace kelvaro::restapi::alertapi {
namespace {

using region::DtoRegion;
using test::NestedRegionJson;

std::string regionsReply(int depth) { return R"({"states":[)" + NestedRegionJson(depth) + "]}"; }

// Counts levels along the first child of each region, the root being level 1. It walks by pointer
// in a loop, so the count itself adds no recursion.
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
  // The insertion above relies on each level opening with 19 characters, the length of
  // {"regionChildIds":[, so offset 64 * 19 = 1216 falls inside the innermost list. If the support
  // text changes its format, this number must change with it.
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
  // A signed 64-bit count of nanoseconds ends at 9223372036854775807, which is
  // 2262-04-11T23:47:16.854775807Z. The range applies to the UTC value, not the written one:
  // 01:47:16 at +02:00 on 12 April is 23:47:16 UTC on the 11th and still fits. At the low end
  // 00:12:43Z is out while 00:12:43.145224192Z is in, so whole seconds can't be range-checked
  // before the fraction is added.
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
  // The first record is valid, yet it is not returned: one bad time in a nested alert of the
  // second record fails the call.
  const auto alerts = DecodeAlertsReply(R"([{"regionId":"9","lastUpdate":"2026-12-15T08:00:00Z"},
    {"regionId":"10","activeAlerts":[{"type":"AIR","lastUpdate":"1013-12-15T08:00:00Z"}]}])");
  ASSERT_FALSE(alerts);
  EXPECT_EQ("parsing time \"1013-12-15T08:00:00Z\": out of range (1677-09-21 to 2262-04-11)", alerts.error().Message());
}

// The types of the one record of an alerts reply, as "TYPES | name, name".
std::string typesOf(const std::string& activeAlerts) {
  const auto alerts = DecodeAlertsReply(R"([{"regionId":"9")" + activeAlerts + "}]");
  EXPECT_TRUE(alerts) << alerts.error().Message();
  // ASSERT_TRUE works only in functions returning void, so this helper expects and then returns a
  // marker text. Without the return, front() would run on a failed or empty result.
  if (!alerts || alerts->size() != 1) return "<not one record>";
  const RecordAlertTypes read = ReadAlertTypes(alerts->front());
  std::string names;
  for (const std::string& name : read.UnknownNames) names += (names.empty() ? "" : ", ") + name;
  return region::AlertTypeNames(read.Types) + " | " + names;
}

std::string alertsOfTypes(const std::vector<std::string>& quotedTypes) {
  std::string list;
  for (const std::string& type : quotedTypes) list += std::string(list.empty() ? "" : ",") + R"({"type":)" + type + "}";
  return R"(,"activeAlerts":[)" + list + "]";
}

TEST(ReadAlertTypes, EveryRecordGivesASmallSetAndItsUnknownNamesShownOnce) {
  struct Case {
    const char* name;
    std::string activeAlerts;  // the record's members after its regionId
    std::string types;
  };
  std::vector<std::string> hundreds;
  for (int i = 0; i < 300; ++i) hundreds.push_back("\"X" + std::to_string(i) + "\"");
  // The known type stands behind 300 unknown names, so its case shows that the cap of eight names
  // doesn't stop the reading of types.
  hundreds.push_back("\"ARTILLERY\"");
  // Known types come out once each, in a fixed order and not the reply's. Names match exactly, so
  // "air" and "AIR " add UNKNOWN to the set and are listed; even the text "UNKNOWN" is listed as a
  // name. Missing, empty and null types give UNKNOWN without a name. Control characters become
  // blanks, and 200 letters Z are cut to 64 plus "...".
  const Case cases[] = {
      {"no list", "", "UNKNOWN | "},
      {"an empty list", R"(,"activeAlerts":[])", "UNKNOWN | "},
      {"null", R"(,"activeAlerts":null)", "UNKNOWN | "},
      {"each known type, one repeated", alertsOfTypes({"\"NUCLEAR\"", "\"AIR\"", "\"URBAN_FIGHTS\"", "\"CHEMICAL\"",
                                                      "\"ARTILLERY\"", "\"AIR\""}),
       "AIR,ARTILLERY,URBAN_FIGHTS,CHEMICAL,NUCLEAR | "},
      {"no type, an empty or a null one", R"(,"activeAlerts":[{"regionId":"9"},{"type":""},{"type":null},null])",
       "UNKNOWN | "},
      {"names the service does not use, letter case and blanks count",
       alertsOfTypes({"\"AIR\"", "\"air\"", "\"AIR \"", "\"UNKNOWN\"", "\"air\""}), "AIR,UNKNOWN | air, AIR , UNKNOWN"},
      {"control characters and a long name are shown safely",
       alertsOfTypes({R"("DR\nONE\u001b[31m")", "\"" + std::string(200, 'Z') + "\""}),
       "UNKNOWN | DR ONE [31m, " + std::string(64, 'Z') + "..."},
      {"hundreds of names give at most eight", alertsOfTypes(hundreds),
       "ARTILLERY,UNKNOWN | X0, X1, X2, X3, X4, X5, X6, X7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.types, typesOf(c.activeAlerts));
  }
  // A type that is not text is a document of the wrong shape, as any other field.
  EXPECT_EQ("json: cannot unmarshal number into field \"type\" of type string",
            DecodeAlertsReply(R"([{"regionId":"9","activeAlerts":[{"type":5}]}])").error().Message());
}

}  // namespace
}  // namespace kelvaro::restapi::alertapi

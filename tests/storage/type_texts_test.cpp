/*
 * Checks which messages follow when the set of alert types over a region changes between two
 * polls. Each case is run for a subscription with just the region's two texts and for one that
 * also has texts by type, and the result is flattened into a string to compare. The lookups of a
 * single type's text are then tested directly, since they decide between a type's message and
 * leaving it untold.
 */
#include "storage/type_texts.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvaro::storage {
namespace {

using region::AlertType;
using region::AlertTypeSet;

constexpr AlertType kAir = AlertType::kAir;
constexpr AlertType kArtillery = AlertType::kArtillery;
constexpr AlertType kChemical = AlertType::kChemical;
constexpr AlertType kUnnamed = AlertType::kUnnamed;

// Every message differs from the others in this test, so the flattened result shows which text was
// chosen.
Subscription plain() {
  Subscription s;
  s.Region = {"9", "Київська область", "State", std::vector<region::DtoRegion>{}};
  s.Phones = std::vector<std::string>{"0501234567"};
  s.AlarmSms = {"alarm", "T", "ALARM"};
  s.ClearSms = {"clear", "T", "CLEAR"};
  return s;
}

// Chemical alerts have both texts of their own, artillery only an alarm; a text for a type name
// the service does not use, and one whose template went missing, count as none.
Subscription byType() {
  Subscription s = plain();
  // "AIR" has an empty message, and "air" differs from the type's name in letter case, so air
  // alerts end up without a text of their own.
  s.AlarmSmsByType = {{"CHEMICAL", {"chem", "T", "CHEM-ALARM"}},
                      {"ARTILLERY", {"art", "T", "ART-ALARM"}},
                      {"AIR", {"gone", "T", ""}},
                      {"UNKNOWN", {"u", "T", "UNKNOWN-ALARM"}},
                      {"air", {"a", "T", "air-ALARM"}}};
  s.ClearSmsByType = {{"CHEMICAL", {"chem-end", "T", "CHEM-CLEAR"}}};
  return s;
}

// The change in short: each SMS as "<region|type> <alarm|clear> <types>: <message>", then
// "untold <types>".
std::string described(const TypeChange& change) {
  std::string out;
  for (const TypeChangeSms& sms : change.Sms) {
    if (!out.empty()) out += "; ";
    out += sms.From == TypeChangeSms::Source::kRegion ? "region " : "type ";
    out += sms.What == TypeChangeSms::Kind::kAlarm ? "alarm " : "clear ";
    out += region::AlertTypeNames(sms.Types) + ": " + sms.Text.Message;
  }
  // Types for which no SMS goes out are listed last; the separator is left out when there was no
  // SMS before them.
  if (!change.Untold.Empty()) out += (out.empty() ? "" : "; ") + std::string("untold ") + region::AlertTypeNames(change.Untold);
  return out;
}

TEST(SmsForTypeChange, WhatEachChangeSendsWithAndWithoutTextsByType) {
  struct Case {
    const char* name;
    AlertTypeSet before, after;
    std::string plain;    // what a subscription without texts by type gets
    std::string byType;   // what byType() gets
  };
  // The region's alarm goes out when alerts begin from none, and its clear when none remain. In
  // between, only types with their own text are told and the rest are untold. From none to AIR and
  // CHEMICAL, the second subscription gets the region alarm for AIR and the type alarm for
  // CHEMICAL. When both end together, one region clear covers them, even though CHEMICAL has its
  // own clear. When one type replaces another, the region was under alert in both polls, so its
  // texts stay unused and the type's clear precedes the new alarm.
  const Case cases[] = {
      {"nothing changes", {kAir}, {kAir}, "", ""},
      {"no alert before or after", {}, {}, "", ""},
      {"the region comes under an air alert", {}, {kAir}, "region alarm AIR: ALARM", "region alarm AIR: ALARM"},
      {"under an alert of no known type", {}, {kUnnamed}, "region alarm UNKNOWN: ALARM", "region alarm UNKNOWN: ALARM"},
      {"the first type has a text of its own", {}, {kChemical}, "region alarm CHEMICAL: ALARM", "type alarm CHEMICAL: CHEM-ALARM"},
      {"two types at once, one with a text of its own", {}, {kAir, kChemical}, "region alarm AIR,CHEMICAL: ALARM",
       "region alarm AIR: ALARM; type alarm CHEMICAL: CHEM-ALARM"},
      {"two types at once, both with texts of their own", {}, {kArtillery, kChemical}, "region alarm ARTILLERY,CHEMICAL: ALARM",
       "type alarm ARTILLERY: ART-ALARM; type alarm CHEMICAL: CHEM-ALARM"},
      {"a new threat during an air alert", {kAir}, {kAir, kChemical}, "untold CHEMICAL", "type alarm CHEMICAL: CHEM-ALARM"},
      {"a new type without a text of its own during an alert", {kChemical}, {kChemical, kAir, kUnnamed},
       "untold AIR,UNKNOWN", "untold AIR,UNKNOWN"},
      {"one type ends while another stays", {kAir, kChemical}, {kAir}, "untold CHEMICAL", "type clear CHEMICAL: CHEM-CLEAR"},
      {"a type without a clear of its own ends while another stays", {kAir, kArtillery}, {kAir}, "untold ARTILLERY",
       "untold ARTILLERY"},
      {"the last alerts end together", {kAir, kChemical}, {}, "region clear AIR,CHEMICAL: CLEAR", "region clear AIR,CHEMICAL: CLEAR"},
      {"the last alert ends, one with a clear of its own", {kChemical}, {}, "region clear CHEMICAL: CLEAR",
       "region clear CHEMICAL: CLEAR"},
      {"one type gives way to another in one poll", {kChemical}, {kArtillery}, "untold ARTILLERY,CHEMICAL",
       "type clear CHEMICAL: CHEM-CLEAR; type alarm ARTILLERY: ART-ALARM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.plain, described(SmsForTypeChange(c.before, c.after, plain())));
    EXPECT_EQ(c.byType, described(SmsForTypeChange(c.before, c.after, byType())));
  }
}

TEST(SmsForTypeChange, TypeTextsAreFoundByTheServicesNameOnlyAndNeedAMessage) {
  const Subscription s = byType();
  // Stops the test on null, since the next line dereferences the result.
  ASSERT_NE(nullptr, TypeAlarmSms(s, kChemical));
  EXPECT_EQ("chem", TypeAlarmSms(s, kChemical)->Name);
  EXPECT_EQ("chem-end", TypeClearSms(s, kChemical)->Name);
  // Alarm and clear texts are looked up separately: artillery has an alarm, which does not stand
  // in for the clear it lacks.
  EXPECT_EQ(nullptr, TypeClearSms(s, kArtillery));
  EXPECT_EQ(nullptr, TypeAlarmSms(s, kAir)) << "an empty text is no text";
  EXPECT_EQ(nullptr, TypeAlarmSms(s, kUnnamed)) << "\"UNKNOWN\" is no type name of the service";
}

}  // namespace
}  // namespace kelvaro::storage

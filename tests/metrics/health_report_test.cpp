/*
 * Checks the JSON form of the health report in both directions, through EncodeHealthReport and
 * DecodeHealthReport. One test sends reports through both and expects them back unchanged, two fix
 * the text that is written, and the last gives the decoder bodies it must refuse or read in part.
 */
#include "metrics/health_report.h"

#include <limits>

#include <gtest/gtest.h>

namespace kelvaro::metrics {
namespace {

TEST(HealthReport, WhatTheServiceWritesReadsBackTheSame) {
  HealthReport full;
  full.Ok = false;
  full.Reasons = {"SMS sending is suspended: no SMS provider is usable", "a reason with a \"quote\"\nand a line feed"};
  full.Observer = "polling";
  full.ObserverError = "cannot read";
  full.LastSuccessfulPollAgeSeconds = 12.345;
  full.PollAgeBoundSeconds = 57;
  full.LastStatusError = "HTTP 503 Service Unavailable";
  full.LastAlertListFetchAgeSeconds = 0.5;
  // This is 2^64 - 1, the largest unsigned 64-bit value. A reader that went through double would
  // round it to 2^64 and fail the comparison.
  full.LastCounterHandled = 18446744073709551615ULL;
  full.Subscriptions = 3;
  full.SubscribedRegionsUnderAlert = 2;
  full.RegionsUnderAlert = {{"9", "Київська область", {"AIR", "CHEMICAL"}}, {"101", "Бучанський район", {"UNKNOWN"}}};
  full.Providers = {{"turbosms", 1, "LOW", 12.5}, {"smsclub", 2, std::nullopt, std::nullopt}};
  full.SmsSendingSuspended = true;
  full.SmsSendingSuspendedUntil = "2026-12-16T12:34:56Z";
  full.LastReload = HealthReport::Reload{"2026-12-16T12:00:00Z", 2094.5, "unexpected end of input"};
  full.StateFile = HealthReport::State{"/var/lib/kelvaro/state.json", 3, "2026-12-16T12:30:00Z", 4.25, "sync /var/lib/kelvaro/state.json.tmp: No space left on device"};
  full.Role = "leader without coordination";
  full.Leader = "alpha";
  // The share is passed in already rounded: 306 / 312 = 0.98077, hence 0.981.
  full.DeliveryReports = HealthReport::Delivery{12, 312, 306, 4, 3, 2, 0.981};

  const HealthReport empty{.Ok = true, .Observer = "starting"};
  for (const HealthReport& report : {full, empty}) {
    const auto decoded = DecodeHealthReport(EncodeHealthReport(report));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(report, *decoded);
  }
}

TEST(HealthReport, FieldsInTheirFixedOrderAndNoInfinity) {
  HealthReport report{.Ok = true, .Observer = "polling", .PollAgeBoundSeconds = 57};
  // JSON has no infinity, so this balance is written as null, just like an unknown one. The
  // missing mark gives "marked":false and "mark":null.
  report.Providers = {{"turbosms", 1, std::nullopt, std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(R"({"status":"ok","reasons":[],"observer":"polling","observerError":null,)"
            R"("lastSuccessfulPollAgeSeconds":null,"pollAgeBoundSeconds":57,"lastStatusError":null,)"
            R"("lastAlertListFetchAgeSeconds":null,"lastCounterHandled":null,"subscriptions":0,)"
            R"("subscribedRegionsUnderAlert":0,"regionsUnderAlert":[],"providers":[{"name":"turbosms","priority":1,"marked":false,)"
            R"("mark":null,"balance":null}],"smsSendingSuspended":false,"smsSendingSuspendedUntil":null,)"
            R"("lastReload":null,"stateFile":null,"role":null,"leader":null})",
            EncodeHealthReport(report));
}

TEST(HealthReport, DeliveryReportsComeLastAndOnlyWhenTheServiceFollowsDeliveries) {
  HealthReport report{.Ok = true, .Observer = "polling"};
  EXPECT_EQ(std::string::npos, EncodeHealthReport(report).find("deliveryReports"));
  report.DeliveryReports = HealthReport::Delivery{2, 0, 0, 0, 0, 0, std::nullopt};
  // The three closing braces end lastHour, deliveryReports and the report itself, which proves
  // that nothing follows. With no SMS there is no share to give, so it is null rather than 0.
  EXPECT_TRUE(EncodeHealthReport(report).ends_with(
      R"("leader":null,"deliveryReports":{"followed":2,"lastHour":{"sms":0,"delivered":0,"resent":0,)"
      R"("deliveredOnSecondTry":0,"notReached":0,"deliveredShare":null}}})"))
      << EncodeHealthReport(report);
}

TEST(HealthReport, ABodyThatIsNoReportIsAnErrorAndMissingFieldsStayEmpty) {
  // Valid JSON is not enough: it must be an object with a status the decoder knows, so `[]`,
  // "maybe" and a report without a status are refused.
  for (const char* body : {"", "[]", "not json", R"({"status":"maybe"})", R"({"reasons":[]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeHealthReport(body));
  }
  // Another version's report: what is missing or of another type is left empty.
  const auto sparse = DecodeHealthReport(R"({"status":"failing","reasons":["x",7],"providers":[1,{"name":"a"}],)"
                                         R"("subscriptions":"many","lastReload":{}})");
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->Ok);
  EXPECT_EQ(std::vector<std::string>{"x"}, sparse->Reasons);
  // The number 1 in the array is skipped, while an object with nothing but a name is kept.
  ASSERT_EQ(1u, sparse->Providers.size());
  EXPECT_EQ("a", sparse->Providers[0].Name);
  EXPECT_EQ(0u, sparse->Subscriptions);
  // An empty object still gives a reload, whose time is then empty; a null would give none.
  ASSERT_TRUE(sparse->LastReload);
  EXPECT_EQ("", sparse->LastReload->Time);
}

}  // namespace
}  // namespace kelvaro::metrics

/*
 * Drives the alert service client against a local fake server and checks both the requests it
 * sends and what it makes of the replies. A test scripts a reply for a method and path, calls the
 * client, then looks at the result and at the requests the server recorded. Region and alert calls
 * return a value or an error, while Status returns an index together with an optional error. The
 * client remembers that index between calls, so the order of the scripted status replies matters.
 */
#include "restapi/alertapi/api_ukraine_alert.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kelvaro::restapi::alertapi {
namespace {

using test::FakeHttpServer;

// Members are built in the order they are declared and each layer takes the one before it: stream,
// sink, process log, REST client, API. Moving api_ or rest_ up would hand them objects that don't
// exist yet.
class AlertApiTest : public ::testing::Test {
 protected:
  FakeHttpServer server_;
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  RestClient rest_{processLog_};
  ApiUkraineAlert api_{rest_, server_.BaseUrl(), "alert-key"};
};

TEST_F(AlertApiTest, RegionsDecodeNestedTreeAndSendTheBareKey) {
  server_.Reply("GET", "/api/v3/regions", {200, R"({"states":[{"regionId":"9","regionName":"Київська область",
    "regionType":"State","regionChildIds":[{"regionId":"101","regionName":"Бучанський район","regionType":"District",
    "regionChildIds":[{"regionId":"102","regionName":"Громада","regionType":"Community"}]}]},
    {"regionId":"1","regionName":"Вінницька область","regionType":"State","regionChildIds":[]}]})"});
  const auto regions = api_.Regions();
  ASSERT_TRUE(regions) << regions.error().Message();
  ASSERT_EQ(2u, regions->size());
  const region::DtoRegion& kyiv = (*regions)[0];
  EXPECT_EQ("Київська область", kyiv.RegionName);
  ASSERT_EQ(1u, kyiv.Children().size());
  ASSERT_EQ(1u, kyiv.Children()[0].Children().size());
  EXPECT_EQ("102", kyiv.Children()[0].Children()[0].RegionId);
  EXPECT_FALSE(kyiv.Children()[0].Children()[0].RegionChildIds) << "an absent list stays absent";
  EXPECT_TRUE((*regions)[1].RegionChildIds && (*regions)[1].RegionChildIds->empty());
  // The key is sent as it is, without the "Bearer" prefix that the SMS gateways' clients use.
  EXPECT_EQ(std::vector<std::string>{"alert-key"}, server_.Requests().at(0).HeaderValues("Authorization"));
  EXPECT_EQ("", log_.str());

  // A reply without "states" is an empty list and not an error. Setting a reply for the same path
  // again replaces the former one.
  server_.Reply("GET", "/api/v3/regions", {200, "{}"});
  EXPECT_EQ(0u, api_.Regions().value().size());
}

TEST_F(AlertApiTest, AlertsDecodeTimesAndFailOnAnyOtherTimeForm) {
  server_.Reply("GET", "/api/v3/alerts", {200, R"([{"regionId":"9","regionType":"State","regionName":"Київська",
    "regionEngName":"Kyiv","lastUpdate":"2026-12-15T10:20:30.5+02:00","activeAlerts":[{"regionId":"9",
    "regionType":"State","type":"AIR","lastUpdate":"2026-12-15T08:00:00Z"}]}])"});
  const auto alerts = api_.Alerts();
  ASSERT_TRUE(alerts) << alerts.error().Message();
  ASSERT_EQ(1u, alerts->size());
  EXPECT_EQ("Kyiv", (*alerts)[0].RegionEngName);
  EXPECT_EQ(std::chrono::minutes(120), (*alerts)[0].LastUpdate.offset);
  ASSERT_EQ(1u, (*alerts)[0].ActiveAlerts.size());
  EXPECT_EQ("AIR", (*alerts)[0].ActiveAlerts[0].Type);
  // Both times are compared in UTC: 10:20:30.5 at +02:00 is 08:20:30.5Z, and taking off 500 ms, 20
  // minutes and 30 seconds leaves the alert's 08:00:00Z. An offset that was ignored or added the
  // wrong way would break this.
  EXPECT_EQ((*alerts)[0].LastUpdate.utc - std::chrono::milliseconds(500) - std::chrono::minutes(20) - std::chrono::seconds(30),
            (*alerts)[0].ActiveAlerts[0].LastUpdate.utc);

  // Near misses of the accepted form: a blank for the T, no zone, another date order, month 13, an
  // offset without its colon, and text after the Z.
  for (const char* bad : {"2026-12-15 10:20:30Z", "2026-12-15T10:20:30", "15.12.2026", "2026-13-01T00:00:00Z",
                          "2026-12-15T10:20:30+0200", "2026-12-15T10:20:30Zjunk"}) {
    SCOPED_TRACE(bad);
    server_.Reply("GET", "/api/v3/alerts", {200, std::string(R"([{"regionId":"9","lastUpdate":")") + bad + "\"}]"});
    EXPECT_FALSE(api_.Alerts());
  }
  // A null time is let through, unlike a malformed one, so a record can arrive without an update
  // time.
  server_.Reply("GET", "/api/v3/alerts", {200, R"([{"regionId":"9","lastUpdate":null}])"});
  EXPECT_TRUE(api_.Alerts());
}

TEST_F(AlertApiTest, AlertInRegionGivesTheFirstRecordOrNoneAndEscapesTheId) {
  server_.Reply("GET", "/api/v3/alerts/9", {200, R"([{"regionId":"9"},{"regionId":"10"}])"});
  const auto one = api_.AlertInRegion("9");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ("9", (*one)->RegionId);
  server_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  const auto none = api_.AlertInRegion("9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  (void)api_.AlertInRegion("../regions");
  // The slash in the id becomes %2F, which keeps the id inside one path segment. Unescaped,
  // "../regions" could lead to the regions path, which the count below rules out.
  EXPECT_EQ("/api/v3/alerts/..%2Fregions", server_.Requests().back().target);
  EXPECT_EQ(0u, server_.Count("GET", "/api/v3/regions"));
}

TEST_F(AlertApiTest, StatusRemembersTheLastSuccessAndKeepsItOnFailure) {
  EXPECT_EQ(0u, api_.LastKnownActionIndex());
  // Four calls take these replies in turn. The 503 and the unreadable 200 both count as failures
  // and report the remembered 17 beside their error. The final 0 is a real success and replaces
  // 17, so zero must not be taken for "no value".
  server_.ReplySequence("GET", "/api/v3/alerts/status",
                        {{200, R"({"lastActionIndex":17})"}, {503, "busy"}, {200, "garbage"}, {200, R"({"lastActionIndex":0})"}});
  EXPECT_EQ(17u, api_.Status().lastActionIndex);
  const StatusResult failed = api_.Status();
  EXPECT_EQ(17u, failed.lastActionIndex);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ("busy", failed.error->Message());
  const StatusResult garbage = api_.Status();
  EXPECT_TRUE(garbage.error);
  EXPECT_EQ(17u, garbage.lastActionIndex);
  const StatusResult zero = api_.Status();
  EXPECT_FALSE(zero.error);
  EXPECT_EQ(0u, zero.lastActionIndex);
  EXPECT_EQ(0u, api_.LastKnownActionIndex());
}

TEST_F(AlertApiTest, WrongShapesAreDecodingErrors) {
  server_.Reply("GET", "/api/v3/regions", {200, R"({"states":{"regionId":"1"}})"});
  EXPECT_FALSE(api_.Regions());
  server_.Reply("GET", "/api/v3/regions", {200, ""});
  EXPECT_FALSE(api_.Regions());
  server_.Reply("GET", "/api/v3/alerts", {200, R"([{"regionId":9}])"});
  EXPECT_FALSE(api_.Alerts());
  server_.Reply("GET", "/api/v3/alerts/status", {200, R"({"lastActionIndex":"5"})"});
  // Status has no failed Result to return, so a wrong shape, here an index given as text, shows in
  // its error member.
  EXPECT_TRUE(api_.Status().error);
}

}  // namespace
}  // namespace kelvaro::restapi::alertapi

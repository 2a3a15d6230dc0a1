/*
 * Runs the region listing command against a fake HTTP alert service and checks three things: the
 * text on the error stream, the request that was sent and the error that comes back. Each test
 * sets or accepts a canned reply, calls Regions with the console and API client of the fixture,
 * and then reads what the console captured.
 */
#include "cli/cmd_region.h"

#include <gtest/gtest.h>

#include "support/command_fixture.h"

namespace kelvaro::cli {
namespace {

using RegionsTest = test::CommandTest;

TEST_F(RegionsTest, ListsIdsAndNamesInByteOrderWithDirectChildrenUnderTheirRegion) {
  ASSERT_TRUE(Regions(console_, alertApi_));
  // Byte order puts "І" before "А" and "Волинська" before "Вінницька"; communities are not shown.
  EXPECT_EQ("Fetching regions...\n\n" + std::string(test::kSampleRegionsListing), Err());
  EXPECT_EQ("", log_.str());
  ASSERT_EQ(1u, alerts_.Requests().size());
  EXPECT_EQ(std::vector<std::string>{"alert-key"}, alerts_.Requests()[0].HeaderValues("Authorization"));
}

TEST_F(RegionsTest, OnlyTheTopLevelIsSorted) {
  // Region 2 comes first in the reply but second in the output, while its children 22 and 21 keep
  // the reply's order, z before a.
  alerts_.Reply("GET", "/api/v3/regions",
                {200, R"({"states":[{"regionId":"2","regionName":"b","regionChildIds":[
                  {"regionId":"22","regionName":"z"},{"regionId":"21","regionName":"a"}]},
                  {"regionId":"1","regionName":"a"}]})"});
  ASSERT_TRUE(Regions(console_, alertApi_));
  EXPECT_EQ("Fetching regions...\n\n1\ta\n2\tb\n\t22\tz\n\t21\ta\n", Err());
}

TEST_F(RegionsTest, ServiceErrorsAreReturnedUnchanged) {
  struct Case {
    int status;
    const char* body;
  };
  for (const Case& c : {Case{500, "upstream failed"}, Case{200, "garbage"}, Case{200, R"({"states":{}})"}}) {
    SCOPED_TRACE(c.body);
    alerts_.Reply("GET", "/api/v3/regions", {c.status, c.body});
    // Asking the API client directly gives the expected error, so the test pins pass-through and
    // not a message text.
    const auto expected = alertApi_.Regions();
    ASSERT_FALSE(expected);
    err_.str("");
    const auto result = Regions(console_, alertApi_);
    ASSERT_FALSE(result);
    EXPECT_EQ(expected.error(), result.error());
    // The heading is already out when the service fails, so it stays on the console.
    EXPECT_EQ("Fetching regions...\n\n", Err());
  }
}

}  // namespace
}  // namespace kelvaro::cli

/*
 * Checks that the gateway table can be searched by exact name and that each gateway gets its own
 * base URL, read from settings or given directly.
 */
#include "restapi/smsapi/gateways.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kelvaro::restapi::smsapi {
namespace {

TEST(Gateways, AreFoundByTheirExactNameOnly) {
  for (const GatewayKind& gateway : kGateways) {
    // Comparing addresses proves that the lookup returns the table's own entry and not an equal
    // copy.
    EXPECT_EQ(&gateway, FindGateway(gateway.Name())) << gateway.Name();
  }
  for (const char* name : {"TurboSMS", "SMSCLUB", " turbosms", "", "turbo"}) {
    EXPECT_EQ(nullptr, FindGateway(name)) << name;
  }
  EXPECT_EQ("turbosms or smsclub", GatewayNames());
}

TEST(Gateways, EachHasItsOwnBaseUrlFromTheSettingsOrAsGiven) {
  const auto settings = settings::Settings::Parse(R"(
TURBOSMS_API_BASE_URL = "http://127.0.0.1:1/turbo"
SMSCLUB_API_BASE_URL = "http://127.0.0.1:1/club"
)",
                                                  "/nonexistent");
  ASSERT_TRUE(settings) << settings.error().Message();
  const GatewayBaseUrls fromSettings(*settings);
  const GatewayBaseUrls given{{Peer::kSmsClub, "http://club"}};
  std::set<std::string> urls;
  for (const GatewayKind& gateway : kGateways) {
    // gateway.baseUrl is a pointer to a member function of Settings, called here on the parsed
    // settings to get the expected URL.
    EXPECT_EQ((*settings.*gateway.baseUrl)(), fromSettings.Of(gateway)) << gateway.Name();
    urls.insert(fromSettings.Of(gateway));
    // A gateway missing from the given list yields an empty URL and doesn't fall back to the
    // settings.
    EXPECT_EQ(gateway.peer == Peer::kSmsClub ? "http://club" : "", given.Of(gateway)) << gateway.Name();
  }
  // The set drops duplicates, so two gateways sharing one URL would leave fewer entries and fail
  // here.
  EXPECT_EQ((std::set<std::string>{"http://127.0.0.1:1/turbo", "http://127.0.0.1:1/club"}), urls);
}

}  // namespace
}  // namespace kelvaro::restapi::smsapi

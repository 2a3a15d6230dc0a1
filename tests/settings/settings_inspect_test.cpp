/*
 * Checks Inspect, which collects every problem in a settings text where Settings::Parse stops at
 * the first, and still decodes what it can. One flawed text feeds two tests, one for the findings
 * and one for the settings decoded beside them. Two more cover text that is not TOML, where
 * nothing is decoded, and the limits of the spelling suggestions.
 */
#include <gtest/gtest.h>

#include "settings/settings.h"

namespace kelvaro::settings {
namespace {

using Kind = SettingsFinding::Kind;

// Flattens each finding to "kind [key] text", so a whole inspection can be compared, order
// included, in one assertion.
std::vector<std::string> lines(const SettingsInspection& inspection) {
  std::vector<std::string> out;
  for (const SettingsFinding& f : inspection.Findings) {
    const char* kind = f.Problem == Kind::kNotToml ? "not toml" : f.Problem == Kind::kWrongType ? "type" : "unknown";
    out.push_back(std::string(kind) + " [" + f.Key + "] " + f.Text);
  }
  return out;
}

// Five faults in one text: two values of the wrong type, two misspelt keys, one of them inside a
// provider table, and a key given twice in different letter case. Both tests below depend on each
// of them.
constexpr std::string_view kFlawed = R"(PORT = "8080"
ALERT_API_KEY = "key"
alert_api_key = "other"
SMTP_HOTS = "mail"
NOTIFICATION_METHODS = ["push"]

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_API_KY = "k"

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = "1"
)";

TEST(SettingsInspect, ReportsEveryProblemWhereLoadingStopsAtTheFirst) {
  const auto loaded = Settings::Parse(kFlawed, "/cfg");
  ASSERT_FALSE(loaded);
  EXPECT_EQ("toml: key PORT: expected an integer, found string", loaded.error().Message());

  const SettingsInspection inspection = Inspect(kFlawed, "/cfg");
  // Findings come sorted by key, not in file order: alert_api_key is on the third line but comes
  // last, because lower-case letters sort after upper-case ones. Provider numbers count from 1 in
  // file order.
  EXPECT_EQ((std::vector<std::string>{
                "type [PORT] expected an integer, found string",
                "unknown [SMS_PROVIDER 1 (smsclub) SMS_API_KY] unknown key, ignored; did you mean SMS_API_KEY?",
                "type [SMS_PROVIDER 2 (turbosms) SMS_PROVIDER_PRIORITY] expected an integer, found string",
                "unknown [SMTP_HOTS] unknown key, ignored; did you mean SMTP_HOST?",
                "unknown [alert_api_key] ignored: ALERT_API_KEY is given more than once (letter case aside)",
            }),
            lines(inspection));
}

TEST(SettingsInspect, DecodesEverythingElseAsLoadingWould) {
  const SettingsInspection inspection = Inspect(kFlawed, "/cfg");
  ASSERT_TRUE(inspection.Decoded);
  const Settings& s = *inspection.Decoded;
  EXPECT_EQ(0, s.Port()) << "the value of the wrong type is left out";
  EXPECT_EQ("key", s.AlertApiKey()) << "the exact key wins";
  EXPECT_EQ(100, s.MinimumSmsProviderBalance()) << "defaults apply";
  EXPECT_EQ(std::vector<std::string>{"push"}, inspection.NotificationMethods);
  EXPECT_TRUE(s.NeedNotifyByPush());

  // The providers in file order for naming them, sorted by priority in the settings.
  ASSERT_EQ(2u, inspection.Providers.size());
  EXPECT_EQ("SMS_PROVIDER 1 (smsclub)", inspection.Providers[0].Label);
  EXPECT_EQ("SMS_PROVIDER 2 (turbosms)", inspection.Providers[1].Label);
  EXPECT_EQ(0, inspection.Providers[1].Provider.SmsProviderPriority);
  ASSERT_EQ(2u, s.SmsProviders().size());
  // The string "1" is refused and the priority stays 0, which sorts before smsclub's 2, so the
  // second table of the file comes first.
  EXPECT_EQ("turbosms", s.SmsProviders()[0].SmsProviderName);
}

TEST(SettingsInspect, TextThatIsNotTomlIsOneFindingAndNothingElse) {
  for (const std::string_view text : {std::string_view("PORT = \n"), std::string_view("\x01\x02[%\xff", 5)}) {
    const SettingsInspection inspection = Inspect(text, "/cfg");
    ASSERT_EQ(1u, inspection.Findings.size());
    EXPECT_EQ(Kind::kNotToml, inspection.Findings[0].Problem);
    EXPECT_EQ("", inspection.Findings[0].Key);
    EXPECT_TRUE(inspection.Findings[0].Text.starts_with("toml: line 1, column ")) << inspection.Findings[0].Text;
    // Without a parsed document there is nothing to fall back on, so Decoded is empty instead of
    // holding defaults.
    EXPECT_FALSE(inspection.Decoded);
    EXPECT_TRUE(inspection.Providers.empty());
  }
}

TEST(SettingsInspect, SuggestsOnlyAKeyCloseEnoughToBeAMisspelling) {
  struct Case {
    std::string key;
    std::string text;
  };
  // Letter case is ignored when comparing, and a swapped, dropped or missing character still gets
  // a suggestion. SMS_API_KEY is correct inside a provider table but unknown at the top level, and
  // gets no suggestion there.
  const Case cases[] = {
      {"PROT", "unknown key, ignored; did you mean PORT?"},
      {"smtp_usernam", "unknown key, ignored; did you mean SMTP_USERNAME?"},
      {"HEALTHCHECK_URL", "unknown key, ignored; did you mean HEALTH_CHECK_URL?"},
      {"URL", "unknown key, ignored"},
      {"SMS_API_KEY", "unknown key, ignored"},
      {"DATABASE_URL", "unknown key, ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The value is 1 for every key, since an unknown key is reported once whatever its value is.
    const SettingsInspection inspection = Inspect(c.key + " = 1\n", "/cfg");
    ASSERT_EQ(1u, inspection.Findings.size());
    EXPECT_EQ(Kind::kUnknownKey, inspection.Findings[0].Problem);
    EXPECT_EQ(c.key, inspection.Findings[0].Key);
    EXPECT_EQ(c.text, inspection.Findings[0].Text);
  }
}

}  // namespace
}  // namespace kelvaro::settings

/*
 * Drives SmsDispatcher against the scripted TurboSMS and SMS Club gateways and checks which
 * provider gets a message, how the provider list rotates after a failure and when sending is
 * suspended. A test first loads settings with configure(), then scripts the gateway answers, and
 * only then calls the dispatcher. The results are read from four places: requests the gateways
 * received, console text, reports to the tracker, and providers_. That list is shared between
 * fixture and dispatcher, so shifts and error marks made while sending are visible to the
 * assertions.
 */
#include "server/sms_dispatcher.h"

#include <cmath>

#include <gtest/gtest.h>

#include "server/alert_notifier.h"
#include "support/service_fixture.h"

namespace kelvaro::server {
namespace {

using test::CannedReply;
using test::kTwoProviders;

// notifier_ is declared before dispatcher_, so the dispatcher is destroyed first, while the
// notifier it was built with still exists. Keep that order when adding members.
class SmsDispatcherTest : public test::ServiceFixture {
 protected:
  // Builds the dispatcher on first use rather than in the constructor, because the base URLs are
  // read from settings_ at that moment. A test must therefore call configure() before its first
  // dispatcher(). Later calls return the same object, so its state carries over within a test.
  SmsDispatcher& dispatcher() {
    if (!dispatcher_) {
      notifier_ = std::make_unique<AlertNotifier>(settings_, console_, tracker_, rest_, metrics_);
      dispatcher_ = std::make_unique<SmsDispatcher>(
          settings_, providers_, console_, *notifier_,
          sms_sender::SenderContext{rest_, settings_.TurboSmsApiBaseUrl(), settings_.SmsClubApiBaseUrl(), processLog_,
                                    tracker_},
          clock_, metrics_);
    }
    return *dispatcher_;
  }
  // Reads the live list, so the names come in the order after any shifts; the head is the provider
  // tried next.
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    for (const auto& p : providers_.Entries()) names.push_back(p.SmsProviderName);
    return names;
  }

  const storage::SmsTemplate alarm_{"alarm", "ANY", "Тривога!"};
  const std::vector<std::string> phones_{"0501234567"};
  std::unique_ptr<AlertNotifier> notifier_;
  std::unique_ptr<SmsDispatcher> dispatcher_;
};

TEST_F(SmsDispatcherTest, RefusingFirstProviderFailsOverToTheSecond) {
  configure(kTwoProviders);
  gatewaysWork();
  // The refusal comes with HTTP status 200 and shows only in the body's response_code, so the
  // status alone must not count as success.
  turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":1,"response_status":"NOT_ENOUGH_CREDITS"})"});
  dispatcher().TrySendSms(phones_, alarm_);

  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  // ASSERT rather than EXPECT, since the next check indexes element 0.
  ASSERT_EQ(1u, sends(club_, "/sms/send").size());
  EXPECT_EQ(R"({"phone":["0501234567"],"message":"Тривога!","src_addr":"CLUB"})", sends(club_, "/sms/send")[0]);
  EXPECT_NE(std::string::npos,
            errText().find("SMS message(s) failed - NOT_ENOUGH_CREDITS\nSMS message(s) sent successfully\n"))
      << errText();
  // One failure gives two reports: the prefixed text and the bare provider error.
  EXPECT_EQ((std::vector<std::string>{"Failed to send sms - NOT_ENOUGH_CREDITS", "NOT_ENOUGH_CREDITS"}),
            tracker_.Reports());
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
  // Both providers count as free of errors although turbosms has just failed: a send that succeeds
  // in the end leaves no marks behind.
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
}

TEST_F(SmsDispatcherTest, HangingGatewayTimesOutAndTheNextProviderSends) {
  configure(kTwoProviders);
  gatewaysWork();
  // The reply is valid but held back for five seconds, longer than the client waits, so the
  // failure is a timeout and not a refusal.
  turbo_.Reply("POST", "/message/send.json", {200, "{}", "application/json", std::chrono::seconds(5)});
  dispatcher().TrySendSms(phones_, alarm_);
  EXPECT_NE(std::string::npos, errText().find("SMS message(s) failed - POST \"" + turbo_.BaseUrl() +
                                              "/message/send.json\": Operation timed out"))
      << errText();
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
}

TEST_F(SmsDispatcherTest, AllProvidersRefusingSuspendsSendingUntilTheWindowEnds) {
  // The window must be above zero here, or sending would resume within the same call. The key
  // stands before the provider tables because in TOML a key after a table header belongs to that
  // table.
  configure("SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 5\n" + std::string(kTwoProviders));
  gatewaysWork();
  turbo_.Reply("POST", "/message/send.json", {500, "turbo down"});
  club_.Reply("POST", "/sms/send", {401, "bad key"});
  // Hold the resume task in its wait until the test lets it go.
  std::mutex gate;
  // Taken before the dispatcher exists, so the resume task cannot get through its wait early.
  std::unique_lock held(gate);
  // Ignores the requested duration: Sleep blocks for as long as the test holds the mutex and
  // returns right after it is released, so a five-minute window costs no real time.
  struct GatedClock : IClock {
    std::mutex& gate;
    explicit GatedClock(std::mutex& g) : gate(g) {}
    std::chrono::system_clock::time_point Now() const override { return {}; }
    void Sleep(std::chrono::nanoseconds) override { const std::scoped_lock lock(gate); }
  } gated(gate);
  // Built by hand because dispatcher() would pass clock_ instead of the gated clock. The local
  // dispatcher is declared after gated and so is destroyed before it.
  notifier_ = std::make_unique<AlertNotifier>(settings_, console_, tracker_, rest_, metrics_);
  SmsDispatcher dispatcher(settings_, providers_, console_, *notifier_,
                           {rest_, settings_.TurboSmsApiBaseUrl(), settings_.SmsClubApiBaseUrl(), processLog_, tracker_},
                           gated, metrics_);

  dispatcher.TrySendSms(phones_, alarm_);
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
  EXPECT_TRUE(dispatcher.SmsSendingSuspended());
  EXPECT_EQ("There are no sms providers to use anymore!!!", tracker_.Reports().back());
  EXPECT_NE(std::string::npos, logText().find("There are no sms providers to use anymore!!!"));

  // While suspended, nothing is tried and nothing is printed.
  const std::string before = errText();
  dispatcher.TrySendSms(phones_, alarm_);
  dispatcher.CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_EQ(before, errText());
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  // No balance request at all: the check gives up before asking a gateway, not after.
  EXPECT_EQ(0u, turbo_.Count("GET", "/user/balance.json"));

  // After the window the marks are gone and the provider now at the head sends.
  gatewaysWork();
  // The gateways are already set to work again at this point, so a send after the resume cannot
  // meet the old failing replies.
  held.unlock();
  // The marks are cleared on another thread, so poll: at most 2000 rounds of 1 ms, about two
  // seconds, before the assertion below fails.
  for (int i = 0; i < 2000 && dispatcher.SmsSendingSuspended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(dispatcher.SmsSendingSuspended());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  dispatcher.TrySendSms(phones_, alarm_);
  // Two failures shifted the list twice: turbosms is at the head again.
  EXPECT_EQ((std::vector<std::string>{"turbosms", "smsclub"}), order());
  // One refused request from before the suspension and one sent after it; smsclub stays at its
  // single refused request.
  EXPECT_EQ(2u, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
}

TEST_F(SmsDispatcherTest, NoWindowMeansSendingResumesAtOnceAndEmptyPhonesMarkEveryProvider) {
  configure(kTwoProviders);
  gatewaysWork();
  // An empty phone list fails for each provider in turn before any request goes out, so both get
  // marked. With no window configured the marks are cleared before the call returns.
  dispatcher().TrySendSms({}, alarm_);
  EXPECT_EQ(0u, sends(turbo_, "/message/send.json").size());
  EXPECT_NE(std::string::npos, errText().find("SMS message(s) failed - phones is empty\nSMS message(s) failed - phones is empty\n"));
  EXPECT_EQ("There are no sms providers to use anymore!!!", tracker_.Reports().back());
  EXPECT_FALSE(dispatcher().SmsSendingSuspended());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  dispatcher().TrySendSms(phones_, alarm_);
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
}

TEST_F(SmsDispatcherTest, BalanceBelowMinimumMovesTheProviderAndPrintsExactNumbers) {
  configure("MINIMUM_PROVIDER_BALANCE = 100\n" + std::string(kTwoProviders));
  // The two balances sit on either side of the limit: 99.5 is below 100 and moves the provider,
  // while exactly 100 passes, so the comparison is strict.
  gatewaysWork(99.5, "100");
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_EQ(
      "Checking balance...\n"
      "The balance for provider <turbosms> is too low: 99.5 minimum is 100\n"
      "SMS provider changed\n"
      "Checking balance...\n"
      "Provider: <smsclub>, balance: 100 [ok] minimum: 100\n",
      errText());
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
  // Unlike a successful send, a good balance at the second provider does not clear the mark on the
  // first.
  EXPECT_EQ(1u, providers_.ProvidersWithoutErrors());
  EXPECT_EQ((std::vector<std::string>{"The balance for provider <turbosms> is too low: 99.5 minimum is 100"}),
            tracker_.Reports());
}

TEST_F(SmsDispatcherTest, FailedBalanceQueryMarksTheProviderAndNonsenseBalancesAreHandled) {
  configure("MINIMUM_PROVIDER_BALANCE = 10\n" + std::string(kTwoProviders));
  gatewaysWork();
  turbo_.Reply("GET", "/user/balance.json", {200, "not json"});
  // A negative balance is still a readable number, so it ends as "too low" (-5 against 10),
  // whereas the reply that is not JSON counts as a failed query.
  club_.Reply("GET", "/sms/balance", {200, R"({"success_request":{"info":{"money":"-5"}}})"});
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_NE(std::string::npos, errText().find("SMS provider <turbosms> balance failed\n"));
  EXPECT_NE(std::string::npos, errText().find("The balance for provider <smsclub> is too low: -5 minimum is 10\n"));
  // Without a suspension window the marks go at once.
  EXPECT_FALSE(dispatcher().SmsSendingSuspended());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  EXPECT_EQ("There are no sms providers to use anymore!!!", tracker_.Reports().back());
}

// Provider names are matched with letter case, so "TurboSMS" is not "turbosms". The entry is
// marked and shifted away like a failing one, and the later send starts directly at smsclub.
TEST_F(SmsDispatcherTest, HeadProviderWithAnUnknownNameIsMarkedAndPassed) {
  configure(R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "TurboSMS"
SMS_PROVIDER_PRIORITY = 1
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "CLUB"
)");
  gatewaysWork();
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_NE(std::string::npos, errText().find("SMS provider <TurboSMS> balance failed\n")) << errText();
  EXPECT_NE(std::string::npos, errText().find("Provider: <smsclub>, balance: 500 [ok] minimum: 100\n"));
  dispatcher().TrySendSms(phones_, alarm_);
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
}

// With an empty list there is no head to ask, so the only trace is the report; nothing reaches the
// console.
TEST_F(SmsDispatcherTest, NoProvidersSuspendsAtTheFirstBalanceCheck) {
  configure("");
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_EQ((std::vector<std::string>{"There are no sms providers to use anymore!!!"}), tracker_.Reports());
  EXPECT_EQ("", errText());
}

TEST(FormatNumber, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e21 must be written out in full and 0.0001 must not turn into an exponent; 56.78 has no exact
  // binary form, so it checks that no extra digits appear.
  const Case cases[] = {{100, "100"},  {99.5, "99.5"}, {56.78, "56.78"}, {-1, "-1"},
                        {1e21, "1000000000000000000000"}, {0.0001, "0.0001"}, {std::nan(""), "NaN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, FormatNumber(c.value));
  }
}

}  // namespace
}  // namespace kelvaro::server

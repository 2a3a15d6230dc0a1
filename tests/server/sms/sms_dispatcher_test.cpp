/*
 * Drives SmsDispatcher against two fake gateways and checks the traces it leaves: requests
 * received, lines printed, tracker reports, pushed notices, metrics, and the order and error marks
 * of the provider list. A test loads settings with configure(), sets the gateway replies, builds a
 * dispatcher, sends, then reads those traces. The early tests call TrySendSms and the balance
 * check directly; the later ones hand SmsJob lists to SendCycle, at concurrency one and four or
 * with a task starter that refuses. The provider list is the shared state: a failure marks its
 * head and moves it back, and the next attempt starts from the new head.
 */
#include "server/sms/sms_dispatcher.h"

#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/notify/alert_notifier.h"
#include "support/service_fixture.h"
#include "support/step_clock.h"
#include "support/task_starters.h"
#include "support/text.h"

namespace kelvaro::server::sms {
namespace {

using notify::AlertNotifier;
using test::CannedReply;
using test::kTwoProviders;

class SmsDispatcherTest : public test::ServiceFixture {
 protected:
  // Built on first use, because GatewayBaseUrls(settings_) is evaluated here and configure() must
  // have loaded the settings by then. Later calls return the same object, so a suspension caused
  // by one call is still seen by the next one in the test.
  SmsDispatcher& dispatcher() {
    if (!dispatcher_) {
      notifier_ = std::make_unique<AlertNotifier>(settings_, console_, tracker_, rest_, notices_, metrics_);
      dispatcher_ = std::make_unique<SmsDispatcher>(
          settings_, providers_, console_, *notifier_,
          SenderContext{rest_, restapi::smsapi::GatewayBaseUrls(settings_), processLog_,
                                    tracker_},
          clock_, metrics_, tasks_);
    }
    return *dispatcher_;
  }
  // Names in list order, head first. The head is the provider the next send or balance check
  // starts with, so this shows whether a failure moved anything.
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    for (const auto& p : providers_.Entries()) names.push_back(p.SmsProviderName);
    return names;
  }

  // Of the three strings the gateways get the last one, as the message text. The sender shown to
  // the recipient comes from the provider entry, so "ANY" turns up in none of the expected request
  // bodies.
  const storage::SmsTemplate alarm_{"alarm", "ANY", "Тривога!"};
  const std::vector<std::string> phones_{"0501234567"};
  SystemTaskStarter tasks_;
  // Has to stay above dispatcher_, which is built on *notifier_: members are destroyed in reverse
  // order, so the dispatcher goes before the notifier and the task starter it was given.
  std::unique_ptr<AlertNotifier> notifier_;
  std::unique_ptr<SmsDispatcher> dispatcher_;
};

TEST_F(SmsDispatcherTest, RefusingFirstProviderFailsOverToTheSecond) {
  configure(kTwoProviders);
  gatewaysWork();
  // The refusal arrives with HTTP status 200; the response_code in the body is what makes it a
  // failure, and response_status becomes the error text.
  turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":1,"response_status":"NOT_ENOUGH_CREDITS"})"});
  dispatcher().TrySendSms(phones_, alarm_);

  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  ASSERT_EQ(1u, sends(club_, "/sms/send").size());
  // The whole body is compared: the failover sends the same phone and text, but with the
  // originator of smsclub, not that of the provider that failed.
  EXPECT_EQ(R"({"phone":["0501234567"],"message":"Тривога!","src_addr":"CLUB"})", sends(club_, "/sms/send")[0]);
  EXPECT_NE(std::string::npos,
            errText().find("SMS message(s) failed - NOT_ENOUGH_CREDITS\nSMS message(s) sent successfully\n"))
      << errText();
  // One refusal gives two reports in this order: the sender's own, with its "Failed to send sms"
  // prefix, and then the bare error.
  EXPECT_EQ((std::vector<std::string>{"Failed to send sms - NOT_ENOUGH_CREDITS", "NOT_ENOUGH_CREDITS"}),
            tracker_.Reports());
  // The refusal moved turbosms behind smsclub. Both entries count as free of errors again, because
  // the send that succeeded afterwards cleared the mark.
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
}

TEST_F(SmsDispatcherTest, PartlyAcceptedSendCountsAsSentAndNamesTheRefusedNumberToTheOperators) {
  configure(std::string("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n") + kTwoProviders);
  gatewaysWork();
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  // Code 802 with one accepted and one refused number: the first entry has code 0 and a
  // message_id, the second has code 406 and null. The send as a whole must come out as a success
  // that carries the refused number.
  turbo_.Reply("POST", "/message/send.json",
               {200, R"({"response_code":802,"response_status":"SUCCESS_MESSAGE_PARTIAL_ACCEPTED","response_result":[)"
                     R"({"phone":"0501234567","message_id":"a1","response_code":0,"response_status":"OK"},)"
                     R"({"phone":"0671234567","message_id":null,"response_code":406,)"
                     R"("response_status":"NOT_ALLOWED_RECIPIENT_COUNTRY"}]})"});
  dispatcher().TrySendSms({"0501234567", "0671234567"}, alarm_);

  // Sent once, by the first provider, which stays first and unmarked; no failover.
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  EXPECT_TRUE(sends(club_, "/sms/send").empty());
  EXPECT_EQ((std::vector<std::string>{"turbosms", "smsclub"}), order());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  // Success is printed first and the refused number on a line of its own. Comparing all of
  // errText() also proves that no "failed" line was printed.
  EXPECT_EQ("SMS message(s) sent successfully\n"
            "SMS message(s) not sent to 0671234567 (NOT_ALLOWED_RECIPIENT_COUNTRY)\n",
            errText());
  // The same sentence must reach three places: the tracker, the body of the push message, and the
  // log, where it may stand only once.
  const std::string notice = "Provider <turbosms> refused recipient(s): 0671234567 (NOT_ALLOWED_RECIPIENT_COUNTRY)";
  EXPECT_EQ(std::vector<std::string>{notice}, tracker_.Reports());
  // Comes before the push requests are counted, as it does in sendCycle(), so that the notice has
  // gone out by the time the test looks for it.
  noticesSent();
  ASSERT_EQ(1u, push_.Count("POST", "/ops"));
  EXPECT_EQ(std::vector<std::string>{"Kelvaro - Sms recipients refused"}, push_.Requests()[0].HeaderValues("Title"));
  EXPECT_EQ(notice, push_.Requests()[0].body);
  EXPECT_EQ(1u, test::CountOf(logText(), notice + "\n"));
}

TEST_F(SmsDispatcherTest, HangingGatewayTimesOutAndTheNextProviderSends) {
  configure(kTwoProviders);
  gatewaysWork();
  // The delay of 5 seconds has to outlast the client's own timeout. With a shorter one the gateway
  // would answer, and the test would judge the "{}" body instead of a timeout.
  turbo_.Reply("POST", "/message/send.json", {200, "{}", "application/json", std::chrono::seconds(5)});
  dispatcher().TrySendSms(phones_, alarm_);
  // The error names the method and full address of the request, so the operators can tell which
  // gateway hung. After that a timeout is handled like a refusal: the provider moves back and
  // smsclub sends.
  EXPECT_NE(std::string::npos, errText().find("SMS message(s) failed - POST \"" + turbo_.BaseUrl() +
                                              "/message/send.json\": Operation timed out"))
      << errText();
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
}

TEST_F(SmsDispatcherTest, AllProvidersRefusingSuspendsSendingUntilTheWindowEnds) {
  configure("SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 5\n" + std::string(kTwoProviders));
  gatewaysWork();
  turbo_.Reply("POST", "/message/send.json", {500, "turbo down"});
  club_.Reply("POST", "/sms/send", {401, "bad key"});
  // Hold the resume task in its wait until the test lets it go.
  std::mutex gate;
  // Taken before the dispatcher exists, so the resume task is bound to block in Sleep(). Between
  // here and held.unlock() the checks are EXPECT only: an ASSERT would leave the test with the
  // gate still locked and destroy the dispatcher while its task waits there.
  std::unique_lock held(gate);
  // A clock whose Sleep() ignores the duration and returns once the gate can be locked. The test
  // thereby decides when the five minute window ends and needs no real waiting.
  struct GatedClock : IClock {
    std::mutex& gate;
    explicit GatedClock(std::mutex& g) : gate(g) {}
    std::chrono::system_clock::time_point Now() const override { return {}; }
    void Sleep(std::chrono::nanoseconds) override { const std::scoped_lock lock(gate); }
  } gated(gate);
  // The test needs a dispatcher on the gated clock, so it bypasses dispatcher() and has to create
  // the notifier itself before *notifier_ is used in the next statement.
  notifier_ = std::make_unique<AlertNotifier>(settings_, console_, tracker_, rest_, notices_, metrics_);
  SmsDispatcher dispatcher(settings_, providers_, console_, *notifier_,
                           {rest_, restapi::smsapi::GatewayBaseUrls(settings_), processLog_, tracker_},
                           gated, metrics_, tasks_);

  // One call tries turbosms, then smsclub. With both marked there is no provider left, and that,
  // not the number of failures, is what suspends sending.
  dispatcher.TrySendSms(phones_, alarm_);
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
  EXPECT_TRUE(dispatcher.SmsSendingSuspended());
  EXPECT_EQ("There are no sms providers to use anymore!!!", tracker_.Reports().back());
  EXPECT_NE(std::string::npos, logText().find("There are no sms providers to use anymore!!!"));

  // While suspended, nothing is tried and nothing is printed.
  const std::string before = errText();
  // Both entry points must return early: the output, the count of sends and the count of balance
  // requests all stay as they were.
  dispatcher.TrySendSms(phones_, alarm_);
  dispatcher.CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_EQ(before, errText());
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(0u, turbo_.Count("GET", "/user/balance.json"));

  // After the window the marks are gone and the provider now at the head sends.
  gatewaysWork();
  // The gateways are repaired before the resume task is let go, so the first send after the window
  // meets working replies.
  held.unlock();
  // The task clears the suspension on another thread, so the test polls for it, up to 2000 times
  // with a sleep of 1 ms, and stops as soon as it is seen.
  for (int i = 0; i < 2000 && dispatcher.SmsSendingSuspended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An ASSERT, because with sending still suspended the next TrySendSms would do nothing and the
  // checks below it would fail for a misleading reason.
  ASSERT_FALSE(dispatcher.SmsSendingSuspended());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  dispatcher.TrySendSms(phones_, alarm_);
  // Two failures shifted the list twice: turbosms is at the head again.
  EXPECT_EQ((std::vector<std::string>{"turbosms", "smsclub"}), order());
  // The counts run over the whole test: turbosms has the refused request from before and the
  // accepted one from now, while smsclub still has just its one refused request.
  EXPECT_EQ(2u, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
}

TEST_F(SmsDispatcherTest, NoWindowMeansSendingResumesAtOnceAndEmptyPhonesMarkEveryProvider) {
  configure(kTwoProviders);
  gatewaysWork();
  // An empty phone list is treated as a provider failure. The sender rejects it before any
  // request, so turbosms and smsclub are marked in turn and the same line is printed twice.
  dispatcher().TrySendSms({}, alarm_);
  EXPECT_EQ(0u, sends(turbo_, "/message/send.json").size());
  EXPECT_NE(std::string::npos, errText().find("SMS message(s) failed - phones is empty\nSMS message(s) failed - phones is empty\n"));
  EXPECT_EQ("There are no sms providers to use anymore!!!", tracker_.Reports().back());
  // No timeout is configured, so the suspension ends within the call: the marks are gone at once.
  // Two shifts in a list of two also put turbosms back at the head, which is why the next send
  // goes there.
  EXPECT_FALSE(dispatcher().SmsSendingSuspended());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  dispatcher().TrySendSms(phones_, alarm_);
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
}

TEST_F(SmsDispatcherTest, BalanceBelowMinimumMovesTheProviderAndPrintsExactNumbers) {
  configure("MINIMUM_PROVIDER_BALANCE = 100\n" + std::string(kTwoProviders));
  // The two balances sit on either side of the limit: 99.5 is below 100 and moves turbosms back,
  // while exactly 100 passes, as only a balance under the minimum is too low.
  gatewaysWork(99.5, "100");
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  // After a shift the check starts again with the new head, hence the second "Checking balance..."
  // line. Numbers are printed without padding, 99.5 and 100.
  EXPECT_EQ(
      "Checking balance...\n"
      "The balance for provider <turbosms> is too low: 99.5 minimum is 100\n"
      "SMS provider changed\n"
      "Checking balance...\n"
      "Provider: <smsclub>, balance: 100 [ok] minimum: 100\n",
      errText());
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
  // Here the mark on turbosms stays, unlike after a failover that ended in a successful send:
  // passing the balance check of smsclub does not clear it.
  EXPECT_EQ(1u, providers_.ProvidersWithoutErrors());
  EXPECT_EQ((std::vector<std::string>{"The balance for provider <turbosms> is too low: 99.5 minimum is 100"}),
            tracker_.Reports());
}

TEST_F(SmsDispatcherTest, FailedBalanceQueryMarksTheProviderAndNonsenseBalancesAreHandled) {
  configure("MINIMUM_PROVIDER_BALANCE = 10\n" + std::string(kTwoProviders));
  gatewaysWork();
  // Two kinds of bad answer: a body that cannot be parsed counts as a failed query, while the
  // string "-5" is a readable number and is judged like any other balance, so it is too low
  // against 10.
  turbo_.Reply("GET", "/user/balance.json", {200, "not json"});
  club_.Reply("GET", "/sms/balance", {200, R"({"success_request":{"info":{"money":"-5"}}})"});
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_NE(std::string::npos, errText().find("SMS provider <turbosms> balance failed\n"));
  EXPECT_NE(std::string::npos, errText().find("The balance for provider <smsclub> is too low: -5 minimum is 10\n"));
  // Without a suspension window the marks go at once.
  EXPECT_FALSE(dispatcher().SmsSendingSuspended());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  // Both providers dropped out, so the operators are told that none is left, even though sending
  // is open again by the time the call returns.
  EXPECT_EQ("There are no sms providers to use anymore!!!", tracker_.Reports().back());
}

// The head provider's name is no gateway's: the exact, case-sensitive names are "turbosms" and "smsclub".
constexpr const char* kUnknownHeadName = R"(
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "TurboSMS"
SMS_PROVIDER_PRIORITY = 1
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "CLUB"
)";

TEST_F(SmsDispatcherTest, HeadProviderWithAnUnknownNameIsMarkedAndPassed) {
  configure(kUnknownHeadName);
  gatewaysWork();
  // "TurboSMS" matches no gateway, so its balance query fails without a request, and the check
  // goes on with smsclub. The minimum of 100 printed there is the default, as this configuration
  // sets none.
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_NE(std::string::npos, errText().find("SMS provider <TurboSMS> balance failed\n")) << errText();
  EXPECT_NE(std::string::npos, errText().find("Provider: <smsclub>, balance: 500 [ok] minimum: 100\n"));
  // The balance check already moved the unknown name to the back, so this send starts with
  // smsclub.
  dispatcher().TrySendSms(phones_, alarm_);
  EXPECT_EQ(1u, sends(club_, "/sms/send").size());
}

TEST_F(SmsDispatcherTest, NoProvidersSuspendsAtTheFirstBalanceCheck) {
  configure("");
  // With an empty list there is no head to ask: the report comes at once, and not even "Checking
  // balance..." is printed.
  dispatcher().CheckSmsProviderBalanceAndShiftIfNeeded();
  EXPECT_EQ((std::vector<std::string>{"There are no sms providers to use anymore!!!"}), tracker_.Reports());
  EXPECT_EQ("", errText());
}

// The SMS of one observer cycle, sent through SendCycle with the concurrency a test picks.
class SmsCycleFixture : public SmsDispatcherTest {
 protected:
  // `extra` must come last in the text. It ends with the [[SMS_PROVIDER]] tables, and in TOML a
  // key written after a table header belongs to that table, so the plain settings have to stand
  // above it. Without `tasks` the dispatcher uses the fixture's ordinary starter.
  void configureCycle(const std::string& extra, int concurrency, ITaskStarter* tasks = nullptr) {
    configure("SMS_SEND_CONCURRENCY = " + std::to_string(concurrency) +
              "\nSMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 5\nNOTIFICATION_METHODS = [\"push\"]\n"
              "PUSH_NOTIFICATION_CHANNEL = \"ops\"\n" + extra);
    gatewaysWork();
    push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
    // The resume task of a suspension waits until the test ends.
    cycleDispatcher_ = std::make_unique<SmsDispatcher>(
        settings_, providers_, console_, *(notifier_ = std::make_unique<AlertNotifier>(settings_, console_, tracker_,
                                                                                        rest_, notices_, metrics_)),
        SenderContext{rest_, restapi::smsapi::GatewayBaseUrls(settings_), processLog_,
                                  tracker_, &notices_},
        resumeClock_, metrics_, tasks != nullptr ? *tasks : tasks_);
  }
  // `count` SMS, each to a phone of its own, each announced with its number.
  void sendCycle(size_t count) {
    // Meant to be called once per test: numbering starts at 0 each time, so a second call would
    // use the same phones again and expectEachPhoneOnce() would count two SMS for them.
    std::vector<SmsJob> jobs;
    for (size_t i = 0; i < count; ++i) {
      // Adding 10 keeps two digits at the end, so the numbers have ten digits up to i = 89: the
      // first SMS goes to 0500000010, the eighth to 0500000017.
      cyclePhones_.push_back("05000000" + std::to_string(10 + i));
      jobs.push_back({[this, i] { console_.Line("announce " + std::to_string(i)); },
                      SmsJob::Text{{cyclePhones_.back()}, alarm_}, [this, i] { handled_.push_back(i); }});
    }
    // The done callbacks append to handled_ without a lock, unlike the gateway handlers with
    // accepted_, so these tests depend on SendCycle not running two of them at the same time.
    cycleDispatcher_->SendCycle(jobs);
    noticesSent();
  }
  // Records the phones of every SMS a gateway accepted; `refuse` picks the refused ones by arrival.
  void acceptInto(test::FakeHttpServer& gateway, const std::string& path, const std::string& listKey,
                  std::function<bool(size_t)> refuse, CannedReply refusal) {
    // The counter sits behind a shared_ptr so that copies of the handler count together, and the
    // lambda needs no mutable state of its own. Requests may come in on several threads, hence the
    // lock over both the counter and accepted_.
    gateway.Handle("POST", path, [this, listKey, refuse, refusal, arrivals = std::make_shared<size_t>(0)](
                                     const test::RecordedRequest& r) -> CannedReply {
      const std::scoped_lock lock(acceptedMutex_);
      // Counting starts at 1 and includes refused requests. A refused SMS returns before its
      // phones are recorded, so accepted_ holds accepted ones only.
      if (refuse(++*arrivals)) return refusal;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& phone : body.at(listKey)) ++accepted_[phone.get<std::string>()];
      return {200, R"({"response_code":0,"response_status":"OK"})"};
    });
  }
  // TurboSMS refuses every second SMS it gets; smsclub takes all.
  void turboRefusesEverySecond() {
    // The gateways name their phone list differently, "recipients" and "phone", so the key is
    // passed in. Arrivals 1, 3, 5 are accepted by turbosms and 2, 4, 6 refused.
    acceptInto(turbo_, "/message/send.json", "recipients", [](size_t n) { return n % 2 == 0; },
               {200, R"({"response_code":1,"response_status":"REFUSED"})"});
    acceptInto(club_, "/sms/send", "phone", [](size_t) { return false; }, {});
  }
  // Every phone of the cycle got its SMS, once.
  void expectEachPhoneOnce() {
    // The maps are compared whole, so a phone that was missed, one that got two SMS and one that
    // does not belong to the cycle each make the test fail.
    std::map<std::string, int> once;
    for (const auto& phone : cyclePhones_) once[phone] = 1;
    const std::scoped_lock lock(acceptedMutex_);
    EXPECT_EQ(once, accepted_);
  }
  std::vector<std::string> pushedNotices() const {
    std::vector<std::string> texts;
    for (const auto& r : push_.Requests()) texts.push_back(r.body);
    return texts;
  }
  size_t count(const std::string& text) const { return test::CountOf(errText(), text); }
  // Summed over both gateways, because which provider is asked depends on who is at the head after
  // a failover.
  size_t balanceReads() const {
    return turbo_.Count("GET", "/user/balance.json") + club_.Count("GET", "/sms/balance");
  }

  // Every SMS of the cycle was done with once, and none before its turn came.
  void expectEachHandledOnce(size_t count) {
    // Sorted on a copy, since the order in which parallel sends finish is not fixed. For a count
    // of 8 the result must be 0 to 7, so a lost index and a doubled one both show.
    std::vector<size_t> sorted = handled_;
    std::ranges::sort(sorted);
    std::vector<size_t> each(count);
    std::iota(each.begin(), each.end(), size_t{0});
    EXPECT_EQ(each, sorted);
  }

  test::StepClock resumeClock_;
  std::vector<std::string> cyclePhones_;  // one per SMS of sendCycle
  std::vector<size_t> handled_;           // the SMS of sendCycle in the order they were done with
  std::mutex acceptedMutex_;
  std::map<std::string, int> accepted_;  // guarded by acceptedMutex_: phone -> SMS accepted for it
  // Last member on purpose: it is destroyed first, before the clock its resume task sleeps on and
  // the vectors and map that its jobs and the gateway handlers write to.
  std::unique_ptr<SmsDispatcher> cycleDispatcher_;
};

// The SMS of one observer cycle, sent one at a time and four at a time: the same texts reach the
// same phones and the operators hear the same notices.
class SmsSendCycleTest : public SmsCycleFixture, public ::testing::WithParamInterface<int> {
 protected:
  // Hides the wider function of the base class and adds the provider tables behind `extra`, which
  // may therefore hold plain settings.
  void configureCycle(const std::string& extra) { SmsCycleFixture::configureCycle(extra + kTwoProviders, GetParam()); }
};

TEST_P(SmsSendCycleTest, ProviderRefusingEverySecondSmsFailsOverAndEverySmsGoesOutOnce) {
  configureCycle("");
  turboRefusesEverySecond();
  // Eight SMS are twice the higher concurrency, so some of them start after the first refusal has
  // moved turbosms back.
  sendCycle(8);

  expectEachPhoneOnce();
  expectEachHandledOnce(8);
  // Success is printed per SMS, not per attempt: a refused SMS adds a "failed" line and later its
  // one success line.
  EXPECT_EQ(8u, count("SMS message(s) sent successfully\n"));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(1u, count("announce " + std::to_string(i) + "\n"));
  // One at a time, the second SMS fails and smsclub sends the rest. Four at a time, every SMS that
  // started before the first refusal came back went to turbosms, and each refused one was sent
  // again through smsclub. The operators hear of it once either way.
  const size_t refused = sends(turbo_, "/message/send.json").size() / 2;
  EXPECT_EQ(GetParam() == 1 ? 1u : refused, count("SMS message(s) failed - REFUSED\n"));
  // What turbosms did not accept must have gone to smsclub. One at a time that is 8 - (2 - 1) = 7;
  // if turbosms got four requests in parallel, it is 8 - (4 - 2) = 6.
  EXPECT_EQ(8u - (sends(turbo_, "/message/send.json").size() - refused), sends(club_, "/sms/send").size());
  // Several SMS in flight can fail at the same provider, yet they cause one notice and one shift.
  // A second shift would bring turbosms back to the head and break the order checked next.
  EXPECT_EQ(std::vector<std::string>{"REFUSED"}, pushedNotices());
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  // A balance check after each SMS, or one for the whole cycle.
  EXPECT_EQ(GetParam() == 1 ? 8u : 1u, balanceReads());
  // Every attempt is counted under the provider that made it.
  const size_t turboSent = sends(turbo_, "/message/send.json").size();
  const std::string exposition = metrics_.Exposition();
  for (const auto& [series, value] : std::vector<std::pair<std::string, size_t>>{
           {"kelvaro_sms_sends_total{provider=\"turbosms\",result=\"ok\"}", turboSent - refused},
           {"kelvaro_sms_sends_total{provider=\"turbosms\",result=\"failed\"}", refused},
           {"kelvaro_sms_sends_total{provider=\"smsclub\",result=\"ok\"}", sends(club_, "/sms/send").size()},
           {"kelvaro_provider_shifts_total", 1}}) {
    // The line break behind the value makes the match exact; without it an expected 1 would also
    // be found in 12.
    EXPECT_NE(std::string::npos, exposition.find(series + " " + std::to_string(value) + "\n")) << series << "\n"
                                                                                                << exposition;
  }
  EXPECT_FALSE(cycleDispatcher_->SmsSendingSuspended());
}

TEST_P(SmsSendCycleTest, AllProvidersRefusingSuspendsWithTheSameNotices) {
  configureCycle("");
  turbo_.Reply("POST", "/message/send.json", {500, "turbo down"});
  club_.Reply("POST", "/sms/send", {401, "bad key"});
  sendCycle(6);

  // The five minute window is open and its clock holds the resume task back, so the suspension and
  // both marks are still there when the cycle has returned.
  EXPECT_TRUE(cycleDispatcher_->SmsSendingSuspended());
  // Given up, each is done with all the same: it will not be tried again.
  expectEachHandledOnce(6);
  EXPECT_EQ((std::vector<std::string>{"turbo down", "bad key", "There are no sms providers to use anymore!!!"}),
            pushedNotices());
  // Every SMS is announced, also those dropped while sending is suspended; each provider is tried
  // with every SMS in flight at once, and with no other.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(1u, count("announce " + std::to_string(i) + "\n"));
  // The number of SMS under way when the providers run out. One at a time, the first SMS tries
  // both gateways and the other five are dropped; four at a time, four SMS try both and two are
  // dropped.
  const size_t inFlight = static_cast<size_t>(GetParam());
  EXPECT_EQ(inFlight, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(inFlight, sends(club_, "/sms/send").size());
  EXPECT_EQ(inFlight, count("SMS message(s) failed - turbo down\n"));
  EXPECT_EQ(inFlight, count("SMS message(s) failed - bad key\n"));
  EXPECT_EQ(0u, count("sent successfully"));
  EXPECT_EQ(0u, providers_.ProvidersWithoutErrors());
  // Suspended: the balance check after the cycle does nothing.
  EXPECT_EQ(0u, balanceReads());
}

TEST_P(SmsSendCycleTest, RefusedRecipientsAndUnsendableSmsAreToldOnce) {
  configureCycle("");
  turbo_.Reply("POST", "/message/send.json",
               {200, R"({"response_code":802,"response_status":"SUCCESS_MESSAGE_PARTIAL_ACCEPTED","response_result":[)"
                     R"({"phone":"0501234567","message_id":"a1","response_code":0,"response_status":"OK"},)"
                     R"({"phone":"0671234567","message_id":null,"response_code":406,)"
                     R"("response_status":"NOT_ALLOWED_RECIPIENT_COUNTRY"}]})"});
  // These jobs have no third member, so SendCycle has to take an SMS without a done callback as
  // well as one without a text.
  const std::vector<std::string> phones = {"0501234567", "0671234567"};
  // The second SMS cannot be sent at all: its turn is only told.
  const std::vector<SmsJob> jobs = {{[this] { console_.Line("announce 0"); }, SmsJob::Text{phones, alarm_}},
                                    {[this] { console_.Line("announce 1"); }, std::nullopt}};
  // Calls SendCycle itself, as sendCycle() builds only jobs with one phone, and so must also call
  // noticesSent() before reading the pushed notices.
  cycleDispatcher_->SendCycle(jobs);
  noticesSent();

  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  EXPECT_TRUE(sends(club_, "/sms/send").empty());
  EXPECT_EQ(1u, count("announce 0\n"));
  EXPECT_EQ(1u, count("announce 1\n"));
  EXPECT_EQ(1u, count("SMS message(s) sent successfully\n"));
  EXPECT_EQ(1u, count("SMS message(s) not sent to 0671234567 (NOT_ALLOWED_RECIPIENT_COUNTRY)\n"));
  EXPECT_EQ(std::vector<std::string>{"Provider <turbosms> refused recipient(s): 0671234567 (NOT_ALLOWED_RECIPIENT_COUNTRY)"},
            pushedNotices());
  EXPECT_EQ((std::vector<std::string>{"turbosms", "smsclub"}), order());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
}

// The tests treat 1 as strictly in turn and any other value as parallel. A value above 6 would
// break the in-flight counts of the suspension test, whose cycle has six SMS.
INSTANTIATE_TEST_SUITE_P(OneAndFourAtATime, SmsSendCycleTest, ::testing::Values(1, 4));

// What a send's result means does not depend on how many SMS go out at once: one SMS, sent one at a
// time and four at a time, prints the same lines, counts the same attempts under the same provider
// names, and leaves the same list with the same marks.
struct MeaningCase {
  // Becomes part of the GoogleTest name, so it must be unique and made of letters, digits and
  // underscores. "AllRefusingSuspends" is also compared in the test body.
  const char* name;
  const char* providers;
  // Replaces some of the working replies; a case that leaves it empty runs against gateways that
  // accept everything.
  std::function<void(test::FakeHttpServer& turbo, test::FakeHttpServer& club)> gateways;
  const char* lines;                    // after the announcement
  // Compared in the order Exposition() prints the series, not in the order of the attempts:
  // smsclub stands before turbosms even where turbosms was tried first.
  std::vector<std::string> counted;     // the non-zero send, shift and suspension series
  std::vector<std::string> list;        // the list afterwards, "!" after a marked entry
};
// Found by GoogleTest when it prints a parameter; without it a failing test would show the raw
// bytes of the struct.
void PrintTo(const MeaningCase& c, std::ostream* out) { *out << c.name; }

const MeaningCase kMeaningCases[] = {
    {"Sent", kTwoProviders, [](auto&, auto&) {},
     "SMS message(s) sent successfully\nChecking balance...\nProvider: <turbosms>, balance: 500 [ok] minimum: 100\n",
     {R"(kelvaro_sms_sends_total{provider="turbosms",result="ok"} 1)", "kelvaro_provider_shifts_total 0",
      "kelvaro_sms_suspensions_total 0"},
     {"turbosms", "smsclub"}},
    {"RefusedThenSentByTheNext", kTwoProviders,
     [](test::FakeHttpServer& turbo, auto&) {
       turbo.Reply("POST", "/message/send.json", {200, R"({"response_code":1,"response_status":"REFUSED"})"});
     },
     "SMS message(s) failed - REFUSED\nSMS message(s) sent successfully\nChecking balance...\n"
     "Provider: <smsclub>, balance: 500 [ok] minimum: 100\n",
     {R"(kelvaro_sms_sends_total{provider="smsclub",result="ok"} 1)",
      R"(kelvaro_sms_sends_total{provider="turbosms",result="failed"} 1)", "kelvaro_provider_shifts_total 1",
      "kelvaro_sms_suspensions_total 0"},
     {"smsclub", "turbosms"}},
    {"UnknownHeadNameCountedAsConfigured", kUnknownHeadName, [](auto&, auto&) {},
     "SMS message(s) failed - empty sender\nSMS message(s) sent successfully\nChecking balance...\n"
     "Provider: <smsclub>, balance: 500 [ok] minimum: 100\n",
     {R"(kelvaro_sms_sends_total{provider="TurboSMS",result="failed"} 1)",
      R"(kelvaro_sms_sends_total{provider="smsclub",result="ok"} 1)", "kelvaro_provider_shifts_total 1",
      "kelvaro_sms_suspensions_total 0"},
     {"smsclub", "TurboSMS"}},
    {"AllRefusingSuspends", kTwoProviders,
     [](test::FakeHttpServer& turbo, test::FakeHttpServer& club) {
       // Both refuse, so the list is shifted twice and ends in its first order with both entries
       // marked. No balance lines follow in the expected text, because the check does nothing
       // while suspended.
       turbo.Reply("POST", "/message/send.json", {500, "turbo down"});
       club.Reply("POST", "/sms/send", {401, "bad key"});
     },
     "SMS message(s) failed - turbo down\nSMS message(s) failed - bad key\n",
     {R"(kelvaro_sms_sends_total{provider="smsclub",result="failed"} 1)",
      R"(kelvaro_sms_sends_total{provider="turbosms",result="failed"} 1)", "kelvaro_provider_shifts_total 2",
      "kelvaro_sms_suspensions_total 1"},
     {"turbosms!", "smsclub!"}},
};

class SmsResultMeaningTest : public SmsCycleFixture,
                             public ::testing::WithParamInterface<std::tuple<MeaningCase, int>> {};

TEST_P(SmsResultMeaningTest, SameLinesCountsAndMarksAtEveryConcurrency) {
  const auto& [c, concurrency] = GetParam();
  configureCycle(c.providers, concurrency);
  // Must follow configureCycle(), which sets working replies for both gateways and would overwrite
  // those of the case.
  c.gateways(turbo_, club_);
  // A single SMS keeps the order of the printed lines fixed even at concurrency 4, so the output
  // can be compared as a whole.
  const std::vector<SmsJob> jobs = {{[this] { console_.Line("announce"); }, SmsJob::Text{phones_, alarm_}}};
  cycleDispatcher_->SendCycle(jobs);

  EXPECT_EQ("announce\n" + std::string(c.lines), errText());
  std::vector<std::string> counted;
  std::istringstream exposition(metrics_.Exposition());
  for (std::string line; std::getline(exposition, line);) {
    // The space in " 0" matters: it drops series that stand at zero but keeps a value such as 10.
    // The two totals are kept at zero as well, so a case can state that no shift or suspension
    // took place.
    const bool sends = line.starts_with("kelvaro_sms_sends_total{") && !line.ends_with(" 0");
    if (sends || line.starts_with("kelvaro_provider_shifts_total ") || line.starts_with("kelvaro_sms_suspensions_total ")) {
      counted.push_back(line);
    }
  }
  EXPECT_EQ(c.counted, counted);
  std::vector<std::string> list;
  for (const auto& p : providers_.Entries()) list.push_back(p.SmsProviderName + (p.LastError ? "!" : ""));
  EXPECT_EQ(c.list, list);
  // Wrapped in std::string to compare the text; two const char* would be compared by address.
  EXPECT_EQ(std::string(c.name) == "AllRefusingSuspends", cycleDispatcher_->SmsSendingSuspended());
}

// Four cases times two concurrencies give eight tests, with names such as Sent_1 and
// AllRefusingSuspends_4.
INSTANTIATE_TEST_SUITE_P(OneAndFourAtATime, SmsResultMeaningTest,
                         ::testing::Combine(::testing::ValuesIn(kMeaningCases), ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The system may refuse a task to any one send: that SMS goes out from the caller's task, and every
// SMS still goes out once, failover included.
class SmsTaskRefusedTest : public SmsCycleFixture, public ::testing::WithParamInterface<int> {};

TEST_P(SmsTaskRefusedTest, EverySmsGoesOutOnceWhenAStartIsRefused) {
  const int refused = GetParam();  // which start is refused; 0 for every one
  // Starts are numbered from 1. With 3 the first two sends get tasks and the third does not; with
  // 0 no task starts at all and the whole cycle runs in the caller's task.
  test::RefusingTaskStarter tasks([refused](size_t n) { return refused == 0 || n == static_cast<size_t>(refused); });
  configureCycle(kTwoProviders, 4, &tasks);
  turboRefusesEverySecond();
  sendCycle(8);

  expectEachPhoneOnce();
  expectEachHandledOnce(8);
  EXPECT_EQ(8u, count("SMS message(s) sent successfully\n"));
  // Guards the test itself: with 3 there must have been at least three starts, or the refusal
  // never happened and the other checks would prove nothing.
  EXPECT_LE(static_cast<size_t>(std::max(refused, 1)), tasks.Starts());
  // Told once per cycle, even when every start is refused and many SMS take this path.
  EXPECT_EQ(1u, count("SMS sent from the observer's own task: cannot start a task: Resource temporarily unavailable\n"))
      << errText();
  EXPECT_EQ((std::vector<std::string>{"smsclub", "turbosms"}), order());
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
}

INSTANTIATE_TEST_SUITE_P(FirstThirdOrEveryStart, SmsTaskRefusedTest, ::testing::Values(1, 3, 0));

TEST_F(SmsCycleFixture, ResumeTaskThatCannotStartResumesAtOnceAndSaysSo) {
  // The resume task is refused too. Nothing could then end the suspension later, so it has to be
  // lifted at once despite the configured window of five minutes.
  test::RefusingTaskStarter tasks([](size_t) { return true; });
  configureCycle(kTwoProviders, 1, &tasks);
  turbo_.Reply("POST", "/message/send.json", {500, "turbo down"});
  club_.Reply("POST", "/sms/send", {401, "bad key"});
  sendCycle(1);

  EXPECT_EQ(1u, count("SMS sending resumes at once: cannot start a task: Resource temporarily unavailable\n"));
  EXPECT_FALSE(cycleDispatcher_->SmsSendingSuspended());
  // Resuming clears both marks as the end of a window would, and the notice that no provider is
  // left still goes out, as the last one.
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  EXPECT_EQ("There are no sms providers to use anymore!!!", pushedNotices().back());
}

}  // namespace
}  // namespace kelvaro::server::sms

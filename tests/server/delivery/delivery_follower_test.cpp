/*
 * Checks how alarm texts are followed after sending: their status is asked of the gateway, a
 * failed one goes once more through the next provider, and one without a final status is counted
 * as unknown. In the fixture tests an observer cycle sends the SMS and hands them to the follower,
 * and rounds driven by the test then settle them. Outcomes are read from the fake gateways, the
 * printed lines, the metrics and the push notices. One test runs the whole program instead, and
 * two exercise alone the record that tells whether a text is still worth sending again.
 */
#include "server/delivery/delivery_follower.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "server/job_alert_observer.h"
#include "server/pair/coordinator.h"
#include "storage/storage.h"
#include "support/alert_replies.h"
#include "support/eventually.h"
#include "support/fake_election.h"
#include "support/fake_gateways.h"
#include "support/regions.h"
#include "support/service_fixture.h"
#include "support/program.h"
#include "support/step_clock.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::server::delivery {
namespace {

using test::AlertListReply;
using test::CannedReply;
using test::Fate;
using test::FakeGateway;
using test::KyivOblast;
using test::kTwoProviders;
using test::StatusReply;
using test::SubscriptionTo;

// Both numbers subscribe to the same region, so one alert change makes one turbosms request with
// two recipients. The counts of 2 in the tests below are these two SMS.
constexpr const char* kFirst = "0671111111";
constexpr const char* kSecond = "0672222222";

// The service's observer sends, with a follower of deliveries behind it, over the loopback fakes of
// both gateways, which keep each message's status and answer the status calls. The test drives the
// follower's rounds itself, on the real clock, with status requests due at every round.
class DeliveryFollowerTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    // Push is the only operator channel, so whatever the fake push server receives is a notice,
    // never an SMS.
    configure(std::string("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n"
                          "DELIVERY_REPORTS = true\n") +
              kTwoProviders);
    push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
    alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
    // Saved before the observer exists: it is built and started only at a test's first use of it.
    ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {kFirst, kSecond})));
  }

  // Built at first use, so a test can still change timing_ and pair_ in its body. That has to
  // happen before the first alertsNow, which builds the observer and, through it, the follower.
  DeliveryFollower& follower() {
    if (!follower_) {
      notifier_ = std::make_unique<notify::AlertNotifier>(settings_, console_, tracker_, rest_, notices_, metrics_);
      follower_ = std::make_unique<DeliveryFollower>(FollowerDeps{
          settings_, console_, *notifier_, metrics_,
          sms::SenderContext{rest_, restapi::smsapi::GatewayBaseUrls(settings_), processLog_, tracker_},
          changes_, realClock_, tasks_, pair_, timing_});
    }
    return *follower_;
  }
  // `following` counts only in the call that builds the observer; later calls return the same one
  // whatever they pass.
  JobAlertObserver& observer(bool following = true) {
    if (!observer_) {
      observer_ = std::make_unique<JobAlertObserver>(
          AlertObserverDeps{settings_, providers_, storage_, console_, rest_, tracker_, notices_, metrics_, clock_,
                            &watchClock_, nullptr, nullptr, following ? &follower() : nullptr, &changes_});
      // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_TRUE(observer_->StartUp(stop_.get_token()));
    }
    return *observer_;
  }
  // The alert service now reports `counter` and these regions under alert; the observer polls it.
  void alertsNow(uint64_t counter, const std::vector<std::string>& ids) {
    // Both replies are set before the cycle, which polls them. Tests raise the counter with each
    // change of the region list.
    alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(counter));
    alerts_.Reply("GET", "/api/v3/alerts", AlertListReply(ids));
    observer().Cycle();
  }
  // Rounds until nothing is followed any more (at most 10 s).
  void roundsUntilSettled() {
    // 200 rounds with 50 ms between them give the 10 s, well over the 2 s bound after which even
    // an SMS without a final status is given up.
    for (int i = 0; i < 200; ++i) {
      follower().Round();
      if (follower().Followed() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // FAIL leaves only this helper: the test is marked failed, but its body runs on to its own
    // checks.
    FAIL() << "still following " << follower().Followed() << " SMS";
  }
  // Operator notices that went out by push: (title, text).
  std::vector<std::pair<std::string, std::string>> pushes() {
    noticesSent();
    std::vector<std::pair<std::string, std::string>> out;
    // One entry per push request, in the order received. A request without a Title header makes
    // at(0) throw, which fails the test.
    for (const auto& r : push_.Requests()) out.emplace_back(r.HeaderValues("Title").at(0), r.body);
    return out;
  }
  // The line end is part of the search, so a sample ending in " 2" is not found in one ending in "
  // 20".
  bool exposes(const std::string& sample) const { return metrics_.Exposition().find(sample + "\n") != std::string::npos; }

  // The fakes sit on the fixture's own servers, turbo_ and club_. A test that needs a malformed
  // status answer sets a canned reply on the server itself.
  FakeGateway turbo{turbo_, FakeGateway::Kind::kTurboSms};
  FakeGateway club{club_, FakeGateway::Kind::kSmsClub};
  // Shared by the observer and the follower: what the observer decides here tells the follower
  // whether a failed text is still worth a second try.
  AlertChangeRecord changes_;
  // Only the follower runs on real time, so its bound really elapses in the tests; the observer
  // takes the fixture's clock_.
  RealClock realClock_;
  // The file watcher's waits last until the test ends.
  test::StepClock watchClock_;
  SystemTaskStarter tasks_;
  // With no spacing, a status request is due at each round. An SMS still without a final status
  // after `bound` is counted as unknown.
  FollowerTiming timing_{.tick = std::chrono::milliseconds(10), .statusSpacing = std::chrono::nanoseconds(0),
                         .bound = std::chrono::seconds(2)};
  std::stop_source stop_;
  // Members are destroyed in reverse order, so the observer goes first, then the follower it was
  // given, then the notifier the follower was given.
  std::unique_ptr<notify::AlertNotifier> notifier_;
  // In a pair: the node's coordination, whose leading the follower asks at each round.
  pair::Coordinator* pair_ = nullptr;
  std::unique_ptr<DeliveryFollower> follower_;
  std::unique_ptr<JobAlertObserver> observer_;
};

TEST_F(DeliveryFollowerTest, AllDeliveredIsCountedWithoutResendOrNotice) {
  alertsNow(1, {"9"});
  roundsUntilSettled();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{kFirst, kSecond}}), turbo.Sends());
  // One status request covers both messages, and as both come back delivered there is no second
  // one.
  EXPECT_EQ(1u, turbo.StatusRequests());
  EXPECT_TRUE(club.Sends().empty());
  EXPECT_TRUE(pushes().empty());
  EXPECT_TRUE(exposes(R"(kelvaro_sms_delivery_total{provider="turbosms",status="delivered"} 2)"));
  EXPECT_TRUE(exposes("kelvaro_sms_delivery_seconds_count 2"));
  const auto delivery = metrics_.Health().Delivery;
  // Stops the test here if there is no delivery section, as the lines below dereference it.
  ASSERT_TRUE(delivery);
  EXPECT_EQ(0u, delivery->Followed);
  EXPECT_EQ(2u, delivery->Sms);
  EXPECT_EQ(2u, delivery->Delivered);
  EXPECT_EQ(0u, delivery->Resent);
}

TEST_F(DeliveryFollowerTest, WithoutAFollowerNoStatusIsAsked) {
  // Must come before alertsNow, whose own call to observer() would otherwise build it with a
  // follower.
  observer(false);
  alertsNow(1, {"9"});
  alertsNow(2, {});
  // Two requests, the alarm and the clear, each to both numbers.
  EXPECT_EQ(2u, turbo.Sends().size());
  EXPECT_EQ(0u, turbo.StatusRequests());
  EXPECT_EQ(0u, club.StatusRequests());
  EXPECT_FALSE(metrics_.Health().Delivery);
  EXPECT_EQ(std::string::npos, metrics_.Exposition().find("kelvaro_sms_delivery_total{"));
}

TEST_F(DeliveryFollowerTest, AnUndeliveredSmsGoesOnceMoreThroughTheNextProviderAndReachingItNeedsNoNotice) {
  turbo.SetFate(kFirst, Fate::kUndelivered);
  alertsNow(1, {"9"});
  roundsUntilSettled();
  // Only the number that failed goes to the second provider; the delivered one is not texted
  // twice.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{kFirst}}), club.Sends());
  EXPECT_EQ((std::vector<std::string>{R"({"phone":["0671111111"],"message":"Тривога","src_addr":"CLUB"})"}),
            sends(club_, "/sms/send"));
  // The second try is followed too, by a status request to the gateway that took it.
  EXPECT_EQ(1u, club.StatusRequests());
  EXPECT_TRUE(pushes().empty());
  EXPECT_NE(std::string::npos,
            errText().find("Delivery reports: sending the alarm for Київська область(9) once more to 1 number(s) "
                           "through smsclub\n"))
      << errText();
  EXPECT_TRUE(exposes(R"(kelvaro_sms_delivery_total{provider="turbosms",status="undelivered"} 1)"));
  EXPECT_TRUE(exposes(R"(kelvaro_sms_resends_total{provider="smsclub",result="delivered"} 1)"));
  const auto delivery = metrics_.Health().Delivery;
  ASSERT_TRUE(delivery);
  // One number reached through turbosms and one through smsclub make 2 delivered, of which 1 on
  // the second try.
  EXPECT_EQ(2u, delivery->Delivered);
  EXPECT_EQ(1u, delivery->Resent);
  EXPECT_EQ(1u, delivery->DeliveredOnSecondTry);
  EXPECT_EQ(0u, delivery->NotReached);
}

TEST_F(DeliveryFollowerTest, ANumberRejectedByBothGatewaysIsNamedInOneNotice) {
  // kFirst keeps the default fate and is delivered, hence "1 of 2" in the notice.
  turbo.SetFate(kSecond, Fate::kRejected);
  club.SetFate(kSecond, Fate::kRejected);
  alertsNow(1, {"9"});
  roundsUntilSettled();
  const std::string message =
      "The alarm for Київська область(9) (alert change 1) did not reach 1 of 2 number(s): "
      "0672222222 (turbosms: Rejected; smsclub: REJECTD)";
  // The notice waits for the outcome of both tries, names each with the gateway's own status word,
  // and goes out once.
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Kelvaro - SMS not delivered", message}}), pushes());
  EXPECT_EQ(1u, test::CountOf(errText(), "Delivery reports: " + message + "\n")) << errText();
  EXPECT_EQ(1u, metrics_.Health().Delivery->NotReached);
  EXPECT_TRUE(exposes(R"(kelvaro_sms_resends_total{provider="smsclub",result="rejected"} 1)"));
}

TEST_F(DeliveryFollowerTest, ARecipientRefusedAtSendTimeIsSentOnceMoreAtOnce) {
  // No status request falls due within the test, so the second try can only come from the refusal
  // in the send reply.
  timing_.statusSpacing = std::chrono::hours(1);
  turbo.SetFate(kFirst, Fate::kRefusedAtSend);
  alertsNow(1, {"9"});
  EXPECT_NE(std::string::npos, errText().find("SMS message(s) not sent to 0671111111 (NOT_ALLOWED_RECIPIENT_COUNTRY)\n"));
  // A single round is enough: a refused recipient has no message whose status could be waited for.
  follower().Round();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{kFirst}}), club.Sends());
  EXPECT_EQ(0u, turbo.StatusRequests()) << "no status is waited for";
  EXPECT_TRUE(pushes().empty()) << "the refusal is left to the follower";

  // A stop drops what is followed: the second number's first try and the first one's second.
  follower().Stop();
  EXPECT_NE(std::string::npos, errText().find("Delivery reports: 2 SMS no longer followed: the service stops\n"))
      << errText();
}

TEST_F(DeliveryFollowerTest, AnAlarmWhoseAlertEndedIsNotSentAgainButItsClearIs) {
  turbo.SetFate(kFirst, Fate::kUndelivered);
  alertsNow(1, {"9"});
  // No round runs between the two changes, so the follower learns that the alarm failed only when
  // its alert is already over.
  alertsNow(2, {});
  roundsUntilSettled();
  // kFirst fails at turbosms for both texts, but only the clear is sent again, since a late alarm
  // would mislead.
  EXPECT_EQ((std::vector<std::string>{R"({"phone":["0671111111"],"message":"Відбій","src_addr":"CLUB"})"}),
            sends(club_, "/sms/send"));
  const auto notices = pushes();
  // One notice, for the alarm alone: the clear reached the number through smsclub.
  ASSERT_EQ(1u, notices.size());
  EXPECT_EQ("The alarm for Київська область(9) (alert change 1) did not reach 1 of 2 number(s): "
            "0671111111 (turbosms: Undelivered; no second try: the alert is over)",
            notices[0].second);
}

TEST_F(DeliveryFollowerTest, StatusRepliesThatFailOrCannotBeUsedAreTriedAgainThenUnknownWithoutResend) {
  // `line` is what the case must print, or empty if it prints nothing of its own. The huge reply
  // is 2 << 20 = 2097152 characters plus 22 of JSON around them, 2097174 bytes in all. The parse
  // errors are matched only up to the error's name, so the rest of the JSON library's wording may
  // change.
  const struct {
    const char* what;
    CannedReply reply;
    std::string line;
  } cases[] = {
      {"an error status", {503, "busy"}, "the status request to turbosms failed, trying again: busy"},
      {"garbage", {200, "<html>"}, "the status request to turbosms failed, trying again: [json.exception.parse_error"},
      {"a cut reply", {200, R"({"response_code":0,"response_result":[{"message_id":"f0a1-1","sta)"},
       "the status request to turbosms failed, trying again: [json.exception.parse_error"},
      {"a huge reply", {200, R"({"response_status":")" + std::string(2 << 20, 'x') + "\"}"},
       "the status request to turbosms failed, trying again: status reply of 2097174 bytes, over the limit of 1048576"},
      {"ids never sent",
       {200, R"({"response_code":0,"response_result":[{"message_id":"never-sent","response_code":0,"status":"Rejected"}]})"},
       "turbosms's status reply named 1 message id(s) not asked for: ignored"},
      {"a status that never becomes final", {200, R"({"response_code":0,"response_result":[]})"}, ""},
  };
  // Every case runs until this bound, so a shorter one saves time; it is also the "1 s" in the
  // line expected below.
  timing_.bound = std::chrono::seconds(1);
  uint64_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the status answers only; sends still go to the fake gateway and succeed.
    turbo_.Reply("POST", "/message/status.json", c.reply);
    // The error text grows over all cases, so each one looks only at what was printed after this
    // point.
    const size_t errBefore = errText().size();
    ++counter;
    // Odd counters raise the alert and even ones end it, so each case is a real change that sends
    // two new SMS.
    alertsNow(counter, counter % 2 == 1 ? std::vector<std::string>{"9"} : std::vector<std::string>{});
    roundsUntilSettled();
    const std::string printed = errText().substr(errBefore);
    if (!c.line.empty()) {
      // Printed once per case, though the rounds go on asking for a second.
      EXPECT_EQ(1u, test::CountOf(printed, "Delivery reports: " + c.line)) << printed;
    }
    EXPECT_EQ(1u, test::CountOf(printed, "Delivery reports: 2 SMS through turbosms had no final status after 1 s: "
                                         "counted as unknown\n"))
        << printed;
  }
  EXPECT_TRUE(club.Sends().empty()) << "nothing is resent on the strength of a bad reply";
  EXPECT_TRUE(pushes().empty());
  // Six cases with two SMS each make 12.
  EXPECT_TRUE(exposes(R"(kelvaro_sms_delivery_total{provider="turbosms",status="unknown"} 12)"));
}

TEST_F(DeliveryFollowerTest, AnUnknownStatusTextCountsAsUnknownWithOneLinePerText) {
  // The ids are those the fake gateway gives to the first two messages; other ids would be ignored
  // as not asked for.
  turbo_.Reply("POST", "/message/status.json",
               {200, R"({"response_code":0,"response_result":[{"message_id":"f0a1-1","status":"Teleported"},)"
                     R"({"message_id":"f0a1-2","status":"Teleported"}]})"});
  alertsNow(1, {"9"});
  roundsUntilSettled();
  // Two SMS carry the same strange text: one line for the text, but two in the count.
  EXPECT_EQ(1u, test::CountOf(errText(), "Delivery reports: turbosms reported the status \"Teleported\", which is not "
                                         "known: counted as unknown\n"))
      << errText();
  EXPECT_TRUE(club.Sends().empty());
  EXPECT_TRUE(exposes(R"(kelvaro_sms_delivery_total{provider="turbosms",status="unknown"} 2)"));
}

TEST_F(DeliveryFollowerTest, BeyondItsCapacityTheOldestAreGivenUpAsUnknown) {
  // The alarm and the clear make 2 + 2 = 4 SMS, one more than fits, so exactly one is given up.
  timing_.capacity = 3;
  // Keeps any SMS from being settled by a status, so the drop from 4 to 3 comes from the capacity
  // alone.
  timing_.statusSpacing = std::chrono::hours(1);
  alertsNow(1, {"9"});
  alertsNow(2, {});
  follower().Round();
  EXPECT_EQ(3u, follower().Followed());
  EXPECT_NE(std::string::npos,
            errText().find("Delivery reports: more than 3 SMS followed: the 1 oldest are given up as unknown\n"))
      << errText();
}

// The program itself: the service follows deliveries only with DELIVERY_REPORTS, and a stop drops what
// it follows with one line.
TEST(DeliveryService, AStopSaysHowManySmsAreNoLongerFollowedAndWithoutReportsNothingIsFollowed) {
  test::TempDir dir;
  const std::filesystem::path folder = dir / "etc";
  std::filesystem::create_directories(folder);
  test::FakeHttpServer alerts, turboServer;
  FakeGateway turbo(turboServer, FakeGateway::Kind::kTurboSms);
  // Atomic because the fake server's handlers read them while the test body changes them.
  std::atomic<uint64_t> counter{1};
  std::atomic<bool> underAlert{false};
  alerts.Handle("GET", "/api/v3/alerts/status", [&](const test::RecordedRequest&) { return StatusReply(counter.load()); });
  alerts.Handle("GET", "/api/v3/alerts", [&](const test::RecordedRequest&) {
    return AlertListReply(underAlert ? std::vector<std::string>{"9"} : std::vector<std::string>{});
  });
  alerts.HandleAll([](const test::RecordedRequest&) { return CannedReply{200, "[]"}; });
  // Written into the folder the service is started with, and before it starts, so it finds the
  // subscription there.
  ASSERT_TRUE(storage::Storage(folder).RewriteSubscriptions({SubscriptionTo(KyivOblast(), {kFirst, kSecond})}));
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports);
    test::WriteFile(folder / "settings.toml",
                    std::string(reports ? "DELIVERY_REPORTS = true\n" : "") + "PORT = " +
                        std::to_string(test::FreePort()) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                        "ALERT_API_BASE_URL = \"" + alerts.BaseUrl() + "\"\nTURBOSMS_API_BASE_URL = \"" +
                        turboServer.BaseUrl() + "\"\nNOTIFICATION_METHODS = []\n" +
                        "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
                        "SMS_ORIGINATOR = \"TURBO\"\nSMS_API_KEY = \"turbo-key\"\n");
    // The fake gateway lives through both passes, so a new send shows only against the count
    // before it.
    const size_t sendsBefore = turbo.Sends().size();
    // The region list changes before the counter, here and below, so a poll that sees the new
    // counter also finds the new list.
    underAlert = false;
    ++counter;
    test::BackgroundKelvaro service({"start"}, folder, dir / "kelvaro.log");
    // The alert is raised only once the service is waiting for events, so it arrives as a change
    // and not as the state at start.
    ASSERT_TRUE(service.WaitForErr("Waiting for new events..."));
    underAlert = true;
    ++counter;
    ASSERT_TRUE(test::Eventually([&] { return turbo.Sends().size() > sendsBefore; }));
    // Waits for the service's own line as well: the gateway has the request before the service has
    // handled the reply, and a signal in between could come before the SMS are followed.
    ASSERT_TRUE(service.WaitForErr("SMS message(s) sent successfully"));
    service.Signal(SIGTERM);
    const std::string err = service.Finish().err;
    EXPECT_EQ(reports ? 1u : 0u, test::CountOf(err, "Delivery reports: 2 SMS no longer followed: the service stops\n"))
        << err;
    // Holds for both passes, as the gateway is shared: with reports the stop comes before the
    // first request is due, without them none is made.
    EXPECT_EQ(0u, turbo.StatusRequests()) << "the first status request comes 15 s after the SMS";
  }
}

TEST(AlertChangeRecord, AnAlarmIsCurrentWhileItsAlertIsOnAndAClearUntilANewerAlarm) {
  AlertChangeRecord record;
  const auto alarm = record.Decided("9", "Київська область", sms::AlertChange::Kind::kAlarm);
  const auto other = record.Decided("3", "Дніпропетровська область", sms::AlertChange::Kind::kAlarm);
  EXPECT_TRUE(record.StillCurrent(alarm));
  // Regions are judged apart: an alarm for one does not make another's stale, nor the other way
  // round.
  EXPECT_TRUE(record.StillCurrent(other));
  const auto clear = record.Decided("9", "Київська область", sms::AlertChange::Kind::kClear);
  EXPECT_FALSE(record.StillCurrent(alarm)) << "the alert is over";
  EXPECT_TRUE(record.StillCurrent(clear));
  const auto again = record.Decided("9", "Київська область", sms::AlertChange::Kind::kAlarm);
  EXPECT_FALSE(record.StillCurrent(clear)) << "a newer alarm went out";
  // The region is under alarm again, yet the first alarm stays stale: what counts is the very
  // change, not just its region and kind.
  EXPECT_FALSE(record.StillCurrent(alarm));
  EXPECT_TRUE(record.StillCurrent(again));
  // Nothing was ever decided for this region, so a change made up for it is not current.
  EXPECT_FALSE(record.StillCurrent({"1", "Вінницька область", sms::AlertChange::Kind::kAlarm, 99}));
}

TEST_F(DeliveryFollowerTest, InAPairWhatTheLeaderFollowsIsDroppedWithOneLineOnceAnotherNodeLeads) {
  test::FakeElection election;
  notify::AlertNotifier pairNotifier(settings_, console_, tracker_, rest_, notices_, metrics_);
  pair::Coordinator coordinator(pair::CoordinatorDeps{settings_, storage_, rest_, console_, pairNotifier, metrics_,
                                                      clock_, tasks_, "alpha", "http://127.0.0.1:1", &election});
  coordinator.Round();
  ASSERT_TRUE(coordinator.Leading());
  // Set before alertsNow builds the follower, which is handed the pointer at that moment.
  pair_ = &coordinator;
  // Pending is not final, so both SMS are still followed when the leadership moves.
  turbo.SetFate(kFirst, Fate::kPending);
  turbo.SetFate(kSecond, Fate::kPending);
  alertsNow(1, {"9"});
  follower().Round();
  EXPECT_EQ(2u, follower().Followed());
  EXPECT_EQ(1u, turbo.StatusRequests());

  // Bravo holds the key now, under a live lease: alpha stands by at its next round.
  election.erase(election.Keys().leader);
  election.put(election.Keys().leader, R"({"node":"bravo","endpoint":""})", election.grant());
  coordinator.Round();
  ASSERT_FALSE(coordinator.Leading());
  follower().Round();
  // The second standby round shows that the line is not printed again and that still no status is
  // asked.
  follower().Round();
  EXPECT_EQ(0u, follower().Followed());
  EXPECT_EQ(1u, turbo.StatusRequests()) << "a standby asks no status";
  EXPECT_EQ(1u, test::CountOf(errText(), "Delivery reports: 2 SMS no longer followed: this node no longer leads\n"))
      << errText();
  EXPECT_TRUE(club.Sends().empty());
}

TEST(AlertChangeRecord, ATypesOwnTextIsCurrentWhileThatTypeIsAsItSaid) {
  using region::AlertType;
  using region::AlertTypeSet;
  using Kind = sms::AlertChange::Kind;
  using Source = sms::AlertChange::Source;
  const AlertTypeSet air{AlertType::kAir};
  const AlertTypeSet chemical{AlertType::kChemical};
  const AlertTypeSet airAndChemical{AlertType::kAir, AlertType::kChemical};
  // Changed takes the region's types before and after, and each call starts where the last one
  // ended: none, chemical, both, air, both, air, both, none, chemical.
  AlertChangeRecord record;
  // The region comes under a chemical threat alone, told by its own alarm only.
  record.Changed("9", {}, chemical);
  // The set names the type this text speaks for, and kType marks it as that type's own text rather
  // than the region's.
  const auto chemicalAlarm = record.Decided("9", "Київська область", Kind::kAlarm, chemical, Source::kType);
  // An air raid joins it: no text of its own, so nothing is sent, and the chemical alarm stays current.
  record.Changed("9", chemical, airAndChemical);
  EXPECT_TRUE(record.StillCurrent(chemicalAlarm));
  // The chemical threat ends with no text of its own: its alarm is over all the same.
  record.Changed("9", airAndChemical, air);
  // No clear was decided here: the change of types alone makes the alarm stale.
  EXPECT_FALSE(record.StillCurrent(chemicalAlarm)) << "the chemical alert is over";

  // Under a new chemical threat, told by its own alarm, the region's alarm is untouched; its clear
  // then goes stale when the threat comes back.
  record.Changed("9", air, airAndChemical);
  const auto again = record.Decided("9", "Київська область", Kind::kAlarm, chemical, Source::kType);
  record.Changed("9", airAndChemical, air);
  const auto chemicalClear = record.Decided("9", "Київська область", Kind::kClear, chemical, Source::kType);
  EXPECT_FALSE(record.StillCurrent(again));
  EXPECT_TRUE(record.StillCurrent(chemicalClear));
  record.Changed("9", air, airAndChemical);
  // Stale from the change alone, before any alarm is decided for the returned threat.
  EXPECT_FALSE(record.StillCurrent(chemicalClear)) << "a newer chemical alarm";

  // The region's clear, and a region that comes under a chemical threat alone: the clear is stale
  // though no region's alarm went out.
  record.Changed("9", airAndChemical, {});
  // No source is given, so this is the region's own clear, covering both types that ended.
  const auto clear = record.Decided("9", "Київська область", Kind::kClear, airAndChemical);
  EXPECT_TRUE(record.StillCurrent(clear));
  record.Changed("9", {}, chemical);
  record.Decided("9", "Київська область", Kind::kAlarm, chemical, Source::kType);
  EXPECT_FALSE(record.StillCurrent(clear)) << "a newer alarm went out";
}

}  // namespace
}  // namespace kelvaro::server::delivery

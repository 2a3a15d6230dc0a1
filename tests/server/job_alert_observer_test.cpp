/*
 * Polls a fake alert service through the observer and checks the SMS texts, console lines,
 * reports, notices and health reasons that follow. A test stores subscriptions, starts the
 * observer, sets a status counter with a list of regions and runs Cycle by hand. A moved counter
 * makes the cycle fetch the list, and the difference from the remembered regions decides which
 * alarm and clear texts go out. Reloads, called directly or made by the file watcher, swap the
 * subscriptions but keep the remembered alerts. Polling and watching wait on separate clocks.
 */
#include "server/job_alert_observer.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/http/route_health.h"
#include "support/fake_smtp_server.h"
#include "support/alert_replies.h"
#include "support/regions.h"
#include "support/service_fixture.h"
#include "support/step_clock.h"
#include "support/text.h"

namespace kelvaro::server {
namespace {

using http::JudgeHealth;
using region::DtoRegion;
using storage::Subscription;
using test::AlertListReply;
using test::CannedReply;
using test::KyivOblast;
using test::kTwoProviders;
using test::StatusReply;
using test::SubscriptionTo;

class JobAlertObserverTest : public test::ServiceFixture {
 protected:
  // Sets up two working gateways and a region 9 without alerts, which is what start-up reads for
  // its current status line. A test that wants an alert in progress replaces that reply before
  // start().
  void SetUp() override {
    configure(kTwoProviders);
    gatewaysWork();
    alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  }

  // Builds the observer on first use, so a test can still change the configuration and store
  // subscriptions beforehand. Later calls return the same object, with the counter and alerts it
  // remembers.
  JobAlertObserver& observer() {
    if (!observer_) {
      observer_ = std::make_unique<JobAlertObserver>(AlertObserverDeps{
          settings_, providers_, storage_, console_, rest_, tracker_, notices_, metrics_, clock_, &watchClock_});
    }
    return *observer_;
  }
  // Subscriptions must be stored before this: with none to read, StartUp returns false and the
  // assertion fails.
  void start() { ASSERT_TRUE(observer().StartUp(stop_.get_token())); }

  // The alert service now reports `counter` and these regions under alert.
  void alertsNow(uint64_t counter, const std::vector<std::string>& ids) {
    // Sets the status and the list together, but the list is fetched only if the observer decides
    // to. Counting the requests to each path therefore shows whether a cycle skipped the list.
    alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(counter));
    alerts_.Reply("GET", "/api/v3/alerts", AlertListReply(ids));
  }
  // The SMS texts (with their recipients) that went out through TurboSMS.
  std::vector<std::string> turboSends() const { return sends(turbo_, "/message/send.json"); }
  // Builds the exact JSON that TurboSMS should receive. The phones come already quoted and
  // separated by commas, and nothing is escaped, so a text with a quotation mark would not give
  // valid JSON.
  static std::string turboBody(const std::string& phones, const std::string& text) {
    return R"({"recipients":[)" + phones + R"(],"sms":{"sender":"TURBO","text":")" + text + "\"}}";
  }

  std::stop_source stop_;
  // The file watcher's waits last until a test lets one go.
  test::StepClock watchClock_;
  // Declared after the stop source and the watcher's clock, so it is destroyed before them and
  // does not outlive the clock its watcher waits on.
  std::unique_ptr<JobAlertObserver> observer_;
};

TEST_F(JobAlertObserverTest, AlertInProgressAtStartIsSentAtTheFirstFetchAndItsEndOnce) {
  // The repeated first number is dropped at start-up with a printed line, so both SMS below go to
  // two recipients, not three.
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501234567", "0671234567", "0501234567"})));
  // Region 9 is already under alert at start. StartUp prints that status but sends nothing; the
  // first Cycle finds the region in the list and treats it as a new alert.
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, R"([{"regionId":"9","activeAlerts":[{"regionId":"9","type":"AIR"}]}])"});
  start();
  EXPECT_EQ(
      "Started observing:\nКиївська область\n    Бучанський район\n    Броварський район\n"
      "phone number duplicate detected and removed 0501234567\n"
      "Current region status: Alert\n\n"
      "Checking balance...\nProvider: <turbosms>, balance: 500 [ok] minimum: 100\n"
      "Waiting for new events...\n",
      errText());

  alertsNow(5, {"9"});
  observer().Cycle();
  EXPECT_NE(std::string::npos, errText().find("2026-12-15 12:00:00 Alert started: Київська область(9)\n"))
      << errText();
  ASSERT_EQ(1u, turboSends().size());
  EXPECT_EQ(turboBody(R"("0501234567","0671234567")", "Тривога"), turboSends()[0]);

  // The counter did not move: only the status is asked.
  observer().Cycle();
  // Two cycles have run, both with counter 5: the first fetched the list, the second stopped after
  // the status.
  EXPECT_EQ(1u, alerts_.Count("GET", "/api/v3/alerts"));
  EXPECT_EQ(2u, alerts_.Count("GET", "/api/v3/alerts/status"));

  alertsNow(6, {});
  observer().Cycle();
  EXPECT_NE(std::string::npos, errText().find(" Alert finished: Київська область(9)\n"));
  ASSERT_EQ(2u, turboSends().size());
  EXPECT_EQ(turboBody(R"("0501234567","0671234567")", "Відбій"), turboSends()[1]);
  // The counter moves from 6 to 7, so the empty list is fetched again, but region 9 is no longer
  // remembered as under alert and no second clear goes out.
  alertsNow(7, {});
  observer().Cycle();
  EXPECT_EQ(2u, turboSends().size());
}

TEST_F(JobAlertObserverTest, DistrictsRepeatsAndOverlappingSubscriptions) {
  // The last argument ends up behind the SMS text, as in "Тривога 1", so the bodies show which
  // subscription was used.
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"}, " 1")));
  // A second subscription for a district already covered by the first: the first one wins.
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast().Children()[0], {"0502222222"}, " 2")));
  alerts_.Reply("GET", "/api/v3/alerts/101", {200, "[]"});
  start();

  // The oblast twice and one of its communities: one SMS for the oblast, one for the community.
  alertsNow(1, {"9", "102", "9"});
  observer().Cycle();
  EXPECT_NE(std::string::npos, errText().find(" Alert started: Київська область(9)\n"));
  EXPECT_NE(std::string::npos, errText().find(" Alert started: Ірпінська громада(102)\n"));
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0501111111")", "Тривога 1"),
                                      turboBody(R"("0501111111")", "Тривога 1")}),
            turboSends());

  alertsNow(2, {});
  observer().Cycle();
  // Two alarms and two clears make four; index 3 is the second clear, still worded by the first
  // subscription.
  EXPECT_EQ(4u, turboSends().size());
  EXPECT_EQ(turboBody(R"("0501111111")", "Відбій 1"), turboSends()[3]);
}

TEST_F(JobAlertObserverTest, UnsubscribedRegionsAreRememberedSilentlyAndALaterSubscriptionGetsOnlyTheClear) {
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  start();
  // Both the start and the end of an alert in an unsubscribed region must leave the console as it
  // was, so the whole output is compared.
  const std::string before = errText();
  alertsNow(1, {"3"});
  observer().Cycle();
  alertsNow(2, {});
  observer().Cycle();
  EXPECT_EQ(before, errText());
  EXPECT_EQ(0u, turboSends().size());

  // Region 3 comes under alert, then someone subscribes to it: no alarm, but the clear.
  alertsNow(3, {"3"});
  observer().Cycle();
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo({"3", "Дніпропетровська область", "State", {}}, {"0503333333"})));
  // Called directly, without stepping the watcher's clock, so the reload has finished when the
  // next line runs.
  observer().ReloadSubscriptions();
  EXPECT_NE(std::string::npos, errText().find((dir_ / "storage.data").string() + " changed, subscriptions updated\n"));
  // The counter stays at 3, which would normally skip the list. The fetches so far are for
  // counters 1, 2 and 3, and the reload causes the fourth.
  alertsNow(3, {"3"});
  observer().Cycle();
  EXPECT_EQ(4u, alerts_.Count("GET", "/api/v3/alerts")) << "a reload makes the next poll fetch the list";
  // Region 3 was remembered as under alert before the subscription existed, so it does not count
  // as a new start.
  EXPECT_EQ(0u, turboSends().size());
  alertsNow(4, {});
  observer().Cycle();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0503333333")", "Відбій")}), turboSends());
}

// Reads files as an ordinary user on this task only, as the packaged service does: root would read
// a file of mode 0600 all the same. The file system identity is per task, so the fakes' tasks stay root.
class ReadingAsAnotherUser {
 public:
  ReadingAsAnotherUser() {
    // On Linux, moving the file system user away from 0 also drops the capabilities that bypass
    // file permissions, which is why a 0600 file of root becomes unreadable. Going back to 0
    // restores them.
    if (root_) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
  }
  // The identity belongs to the calling thread, so the guard must be destroyed on the thread that
  // created it.
  ~ReadingAsAnotherUser() {
    if (root_) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
  }
  // A copy would restore root's identity at its own end, while the first guard is still meant to
  // hold.
  ReadingAsAnotherUser(const ReadingAsAnotherUser&) = delete;
  ReadingAsAnotherUser& operator=(const ReadingAsAnotherUser&) = delete;

 private:
  // Set before the constructor body runs and kept for the destructor, so both take the same
  // branch. Without root the guard does nothing, and the tests shut the owner out with mode 0
  // instead.
  const bool root_ = ::geteuid() == 0;
};

// Runs five kinds of unusable file through one observer. After each, the old list must stay in
// force, and the failure must show on the console, in the log, in one notice and in one health
// reason. A good file at the end must replace the list and clear the reason.
TEST_F(JobAlertObserverTest, AReloadThatCannotUseTheFileKeepsTheLastGoodListAndSaysSo) {
  configure(std::string("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n") + kTwoProviders);
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  const std::filesystem::path file = dir_ / "storage.data";
  // Kept as the base for two cases: one adds a field of the wrong type, the other writes the same
  // content back and changes only the mode.
  const std::string good = test::ReadFile(file);
  // The service user must be able to reach the file for the unreadable case to be about the file.
  ASSERT_EQ(0, ::chmod(dir_.Path().c_str(), 0755));
  start();
  const std::string kept = file.string() + " changed, but the previous subscriptions are kept\n";
  const auto reasons = [&] { return JudgeHealth(metrics_.Health(), std::chrono::seconds(60)).Reasons; };
  // Notices go out in the background, so noticesSent() comes first. The result holds title and
  // body of the pushes since the test began, not just the latest.
  const auto pushes = [&] {
    noticesSent();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : push_.Requests()) out.emplace_back(r.HeaderValues("Title").at(0), r.body);
    return out;
  };

  struct Broken {
    const char* what;
    std::function<void()> make;
    // Only the beginning of the expected message: the parser adds details of its own after the
    // prefix.
    std::string error;
    bool asServiceUser = false;
  };
  // In the third case the last two characters of the good file, the closing "}]", are cut off, and
  // the new field is added with the same two brackets behind it. The file stays valid JSON, and
  // just the field's type is wrong.
  const std::vector<Broken> cases = {
      {"garbage", [&] { test::WriteFile(file, "{garbage"); }, "[json.exception.parse_error"},
      {"a cut write (0 bytes)", [&] { test::WriteFile(file, ""); }, "0 items in storage.data"},
      {"texts by alert type that are not an object",
       [&] { test::WriteFile(file, good.substr(0, good.size() - 2) + R"(,"alarm_sms_by_type":["AIR"]}])"); },
       "json: cannot unmarshal array into field \"alarm_sms_by_type\" of type map[string]SmsTemplate"},
      {"not readable by the service (0600, another user's)",
       [&] {
         // The content is valid again, so the mode alone makes this reload fail.
         test::WriteFile(file, good);
         // Without root, the file is the tests' own: only mode 0 keeps its owner out.
         ::chmod(file.c_str(), ::geteuid() == 0 ? 0600 : 0);
       },
       "open " + file.string() + ": Permission denied", true},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       "read " + file.string() + ": Is a directory"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Broken& broken = cases[i];
    SCOPED_TRACE(broken.what);
    broken.make();
    // Marks where this case's output begins, so lines of earlier cases cannot satisfy the checks.
    const size_t errBefore = errText().size();
    {
      // The optional lets one block serve both kinds of case: the identity changes only where
      // asked for, and ends with the block, before the test reads or removes files again.
      std::optional<ReadingAsAnotherUser> asUser;
      if (broken.asServiceUser) asUser.emplace();
      observer().ReloadSubscriptions();
    }
    const std::string printed = errText().substr(errBefore);
    // Position 0 means the error is the first thing printed; the line about the kept subscriptions
    // follows it.
    EXPECT_EQ(0u, printed.find(broken.error)) << printed;
    EXPECT_NE(std::string::npos, printed.find("\n" + kept)) << printed;
    EXPECT_EQ(std::string::npos, printed.find("subscriptions updated"));
    EXPECT_NE(std::string::npos, logText().find(broken.error));

    const auto sent = pushes();
    // The list of pushes grows over the loop, so after the first case it holds one, after the
    // fifth five.
    ASSERT_EQ(i + 1, sent.size()) << "one notice per failure";
    EXPECT_EQ("Kelvaro - Subscriptions reload failure", sent.back().first);
    EXPECT_EQ(0u, sent.back().second.find(file.string() +
                                          " could not be reloaded, the previous 1 subscription(s) are still texted: " +
                                          broken.error))
        << sent.back().second;
    const auto why = reasons();
    // A new failure replaces the reason of the one before it, so exactly one reason starts with
    // this case's error.
    EXPECT_EQ(1, std::count_if(why.begin(), why.end(), [&](const std::string& r) {
                return r.starts_with("the subscriptions file could not be reloaded, the previous subscriptions are "
                                     "still texted: " + broken.error);
              }));
    // Clears the path for the next writer, whether it holds a file or a folder. A leftover mode
    // would carry over to the next case, and the folder would block the rewrite after the loop.
    std::filesystem::remove_all(file);
  }

  // The old subscription is still texted.
  alertsNow(1, {"9"});
  observer().Cycle();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0501111111")", "Тривога")}), turboSends());

  // A good file again: the new list is used and the reason is gone.
  ASSERT_TRUE(storage_.RewriteSubscriptions({SubscriptionTo(KyivOblast(), {"0502222222"})}));
  observer().ReloadSubscriptions();
  EXPECT_NE(std::string::npos, errText().find(file.string() + " changed, subscriptions updated\n"));
  for (const std::string& reason : reasons()) EXPECT_EQ(std::string::npos, reason.find("reload")) << reason;
  alertsNow(2, {});
  observer().Cycle();
  // The alarm went to the old number, but the clear goes to the new one: the remembered alert
  // survives the reload, while the recipients come from the list now in force.
  EXPECT_EQ(turboBody(R"("0502222222")", "Відбій"), turboSends().back());
  // The successful reload adds no notice, so the count stays at one per broken case.
  EXPECT_EQ(cases.size(), pushes().size());
}

TEST_F(JobAlertObserverTest, AFixOfTheFilesPermissionsAloneIsSeenAfterAFailedReload) {
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  const std::filesystem::path file = dir_ / "storage.data";
  ASSERT_EQ(0, ::chmod(dir_.Path().c_str(), 0755));
  start();
  // A new list of the same size and time, unreadable by the service: the watcher sees no change,
  // and only a direct reload meets it.
  struct stat before {};
  ASSERT_EQ(0, ::stat(file.c_str(), &before));
  // The new number is as long as the old one, so the file keeps its size; the saved times are then
  // put back. Size and time would otherwise tell the watcher about the change.
  ASSERT_TRUE(storage_.RewriteSubscriptions({SubscriptionTo(KyivOblast(), {"0502222222"})}));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  ASSERT_EQ(0, ::chmod(file.c_str(), ::geteuid() == 0 ? 0600 : 0));
  {
    // Holds for this one reload. The chmod below needs the usual identity again.
    const ReadingAsAnotherUser asServiceUser;
    observer().ReloadSubscriptions();
  }
  ASSERT_NE(std::string::npos, errText().find(file.string() + " changed, but the previous subscriptions are kept\n"));

  // The administrator fixes the mode: size and time stay, and the watcher's next look reloads.
  ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
  const std::string updated = file.string() + " changed, subscriptions updated\n";
  // The first wait shows the watcher is parked. Step releases it, and its second wait shows that
  // the round in between, with the reload, is done. Checking earlier would race with the watcher's
  // thread.
  ASSERT_TRUE(watchClock_.WaitForSleeps(1));
  watchClock_.Step();
  ASSERT_TRUE(watchClock_.WaitForSleeps(2));
  // Exactly one: the failed reload printed the other line, and the watcher's round reloaded once.
  EXPECT_EQ(1u, test::CountOf(errText(), updated)) << errText();
  alertsNow(1, {"9"});
  observer().Cycle();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0502222222")", "Тривога")}), turboSends());
}

TEST_F(JobAlertObserverTest, AFileThatListsNoSubscriptionEmptiesTheListWithANotice) {
  configure(std::string("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n") + kTwoProviders);
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  start();
  alertsNow(1, {"9"});
  observer().Cycle();
  ASSERT_EQ(1u, turboSends().size());
  // Counts the reason by its full text, so the test sees both that it appears and that it appears
  // once.
  const auto noSubscriptions = [&] {
    const auto why = JudgeHealth(metrics_.Health(), std::chrono::seconds(60)).Reasons;
    return std::count(why.begin(), why.end(), "there are no subscriptions: nobody is texted about alerts");
  };
  EXPECT_EQ(0, noSubscriptions());

  // What removing the last subscription leaves; `null` reads the same.
  for (const char* content : {"[]", "null"}) {
    // Valid JSON without entries is accepted as the new, empty list. A file of 0 bytes is treated
    // differently: it counts as a cut write and keeps the old list.
    test::WriteFile(dir_ / "storage.data", content);
    observer().ReloadSubscriptions();
  }
  const std::string err = errText();
  EXPECT_EQ(2u, test::CountOf(err, "0 items in storage.data\n" + (dir_ / "storage.data").string() +
                                       " changed, subscriptions updated\n"))
      << err;
  // Two reloads found the list empty, yet the health judgement names the reason once.
  EXPECT_EQ(1, noSubscriptions());
  noticesSent();
  ASSERT_EQ(1u, push_.Requests().size()) << "the same notice twice goes out once";
  EXPECT_EQ(std::vector<std::string>{"Kelvaro - No subscriptions"}, push_.Requests()[0].HeaderValues("Title"));
  EXPECT_EQ((dir_ / "storage.data").string() + " holds no subscription: nobody will be texted about alerts",
            push_.Requests()[0].body);

  // Nobody is texted, and the alerts are still tracked.
  alertsNow(2, {});
  observer().Cycle();
  EXPECT_EQ(1u, turboSends().size()) << "no clear text once the subscription is gone";
  EXPECT_EQ(std::string::npos, errText().find("Alert finished"));
  alertsNow(3, {"9"});
  observer().Cycle();
  EXPECT_EQ(1u, turboSends().size());
  // Counters 1, 2 and 3 each fetched the list, so an empty subscription list does not stop the
  // polling.
  EXPECT_EQ(3u, alerts_.Count("GET", "/api/v3/alerts"));

  ASSERT_TRUE(storage_.RewriteSubscriptions({SubscriptionTo(KyivOblast(), {"0501111111"})}));
  observer().ReloadSubscriptions();
  EXPECT_EQ(0, noSubscriptions());
}

TEST_F(JobAlertObserverTest, AReloadDropsRepeatedPhonesWithALineEach) {
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  start();
  ASSERT_TRUE(storage_.RewriteSubscriptions(
      {SubscriptionTo(KyivOblast(), {"0502222222", "0501111111", "0502222222", "0502222222"})}));
  // The second number stands in the list three times: the first stays in its place and two are
  // removed, which gives two lines and the order seen in the SMS below.
  observer().ReloadSubscriptions();
  EXPECT_EQ(2u, test::CountOf(errText(), "phone number duplicate detected and removed 0502222222\n")) << errText();
  EXPECT_EQ(std::string::npos, errText().find("removed 0501111111"));
  EXPECT_EQ(std::string::npos, logText().find("duplicate")) << "the line is not logged";
  alertsNow(1, {"9"});
  observer().Cycle();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0502222222","0501111111")", "Тривога")}), turboSends());
}

// Six cycles in all. Three fail at the status, the fourth gets the status but an unreadable list,
// the fifth succeeds, and the sixth finds the counter unchanged.
TEST_F(JobAlertObserverTest, FailuresArePrintedNoticedAndRecoveryIsSaidOnce) {
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  start();
  const std::string statusUrl = alerts_.BaseUrl() + "/api/v3/alerts/status";
  const std::string listUrl = alerts_.BaseUrl() + "/api/v3/alerts";

  alerts_.Reply("GET", "/api/v3/alerts/status", {503, "busy"});
  for (int i = 0; i < 3; ++i) observer().Cycle();
  alertsNow(4, {});
  alerts_.Reply("GET", "/api/v3/alerts", {200, "garbage"});
  observer().Cycle();
  // Counter 4 was already seen in the failed cycle, but it does not count as handled until its
  // list has been read. If it did, the alerts in that list would be missed.
  alertsNow(4, {});
  observer().Cycle();
  observer().Cycle();

  const std::string err = errText();
  EXPECT_EQ(3u, test::CountOf(err, statusUrl + " [failed]\n"));
  // Recovery is printed at the first success after a failure, in the fourth cycle, and not
  // repeated in the fifth and sixth.
  EXPECT_EQ(1u, test::CountOf(err, statusUrl + " [ok]\n"));
  EXPECT_NE(std::string::npos, err.find(listUrl + " [failed]\n"));
  EXPECT_NE(std::string::npos, err.find(listUrl + " [ok]\n")) << "the same counter fetches the list again";
  EXPECT_EQ(2u, alerts_.Count("GET", "/api/v3/alerts")) << "after a success the unchanged counter stops the fetching";

  // One report per distinct text: the repeated status failure is reported once.
  const auto reports = tracker_.Reports();
  EXPECT_EQ(1, std::count(reports.begin(), reports.end(), statusUrl + " failed - busy"));
  EXPECT_EQ(1, std::count_if(reports.begin(), reports.end(),
                             [&](const std::string& r) { return r.starts_with(listUrl + " failed -[json"); }));
  // Every failure is logged, repeats included.
  const std::string log = logText();
  EXPECT_EQ(3u, test::CountOf(log, statusUrl + " failed - busy\n"));

  // Each failure waits the error period; every cycle first waits the polling period.
  const auto sleeps = clock_.Sleeps();
  // Three status failures and one list failure make four waits of 10 seconds; the six cycles make
  // six waits of 1 second.
  EXPECT_EQ(4, std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(10)));
  EXPECT_EQ(6, std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)));
}

TEST_F(JobAlertObserverTest, SubscriptionWithoutPhonesOrTextIsReportedAndNeverReachesAProvider) {
  configure(std::string("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n") + kTwoProviders);
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  alerts_.Reply("GET", "/api/v3/alerts/3", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/5", {200, "[]"});
  // Stored first, so it is "Subscription 1" in the messages below; the one without an alarm text
  // becomes 2 and the complete one 3.
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {})));
  Subscription noAlarmText = SubscriptionTo({"3", "Дніпропетровська область", "State", {}}, {"0503333333"});
  noAlarmText.AlarmSms.Message.clear();
  ASSERT_TRUE(storage_.SaveSubscription(noAlarmText));
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo({"5", "Житомирська область", "State", {}}, {"0505555555"})));
  start();
  noticesSent();
  // Start-up may already have sent notices, so the later check counts from here.
  const size_t pushesAtStart = push_.Count("POST", "/ops");

  alertsNow(1, {"9", "3", "5"});
  observer().Cycle();
  const std::string noPhones =
      "Subscription 1 (Київська область(9)) has no phone numbers: the alarm SMS for Київська область(9) was not sent";
  const std::string noText = "Subscription 2 (Дніпропетровська область(3)) has an empty alarm text: the alarm SMS for "
                             "Дніпропетровська область(3) was not sent";
  // Only the good subscription is texted, and no provider pays for the others.
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0505555555")", "Тривога")}), turboSends());
  EXPECT_TRUE(sends(club_, "/sms/send").empty());
  // A faulty subscription is not held against the gateways: both remain usable, and TurboSMS keeps
  // the first place.
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
  EXPECT_EQ("turbosms", providers_.Entries()[0].SmsProviderName);
  EXPECT_EQ(1u, test::CountOf(errText(), "SMS message(s) not sent - " + noPhones + "\n")) << errText();
  EXPECT_EQ(1u, test::CountOf(errText(), "SMS message(s) not sent - " + noText + "\n"));
  EXPECT_EQ(1u, test::CountOf(errText(), "SMS message(s) sent successfully\n"));
  EXPECT_EQ(std::string::npos, errText().find("There are no sms providers"));
  // Reports hold these two texts and nothing else, in the order the regions were listed.
  EXPECT_EQ((std::vector<std::string>{noPhones, noText}), tracker_.Reports());
  noticesSent();
  ASSERT_EQ(pushesAtStart + 2, push_.Count("POST", "/ops"));
  EXPECT_EQ(std::vector<std::string>{"Kelvaro - Subscription failure"},
            push_.Requests().back().HeaderValues("Title"));

  // The clear text of the second subscription is fine and goes out; the first one still has no phones.
  alertsNow(2, {});
  observer().Cycle();
  // One alarm from the first cycle, then two clears. Region 3 gets its clear although its alarm
  // could not be sent, since only its alarm text is empty.
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0505555555")", "Тривога"), turboBody(R"("0503333333")", "Відбій"),
                                      turboBody(R"("0505555555")", "Відбій")}),
            turboSends());
  EXPECT_NE(std::string::npos,
            errText().find("Subscription 1 (Київська область(9)) has no phone numbers: the clear SMS"));
  EXPECT_EQ(2u, providers_.ProvidersWithoutErrors());
}

TEST_F(JobAlertObserverTest, SeveralAtATimeEveryChangeIsAnnouncedAndSentOnceWithOneBalanceCheck) {
  // With up to four sends at a time, the three regions of the first list can be texted at once, so
  // nothing below relies on their order.
  configure("SMS_SEND_CONCURRENCY = 4\n" + std::string(kTwoProviders));
  for (const char* id : {"21", "22", "23"}) {
    // The id ends the phone number too: region 21 gets 0500000021, which ties an SMS body to its
    // region.
    ASSERT_TRUE(storage_.SaveSubscription(
        SubscriptionTo(DtoRegion{id, std::string("Region ") + id, "State", std::vector<DtoRegion>{}}, {"05000000" + std::string(id)})));
  }
  start();
  const size_t balanceAtStart = turbo_.Count("GET", "/user/balance.json");

  alertsNow(1, {"22", "21", "23"});
  observer().Cycle();
  // Region 21 stays under alert and causes nothing; 22 and 23 end. With the three starts that
  // makes five changes, so five texts.
  alertsNow(2, {"21"});
  observer().Cycle();
  const std::string err = errText();
  for (const char* line : {" Alert started: Region 21(21)\n", " Alert started: Region 22(22)\n",
                           " Alert started: Region 23(23)\n", " Alert finished: Region 22(22)\n",
                           " Alert finished: Region 23(23)\n"}) {
    EXPECT_EQ(1u, test::CountOf(err, line)) << line;
  }
  std::vector<std::string> bodies = turboSends();
  // Parallel sends arrive in no fixed order. Sorted, the bodies go by phone number, and for the
  // same number "Відбій" comes before "Тривога".
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0500000021")", "Тривога"), turboBody(R"("0500000022")", "Відбій"),
                                      turboBody(R"("0500000022")", "Тривога"), turboBody(R"("0500000023")", "Відбій"),
                                      turboBody(R"("0500000023")", "Тривога")}),
            bodies);
  EXPECT_EQ(5u, test::CountOf(err, "SMS message(s) sent successfully\n"));
  // One balance check per cycle, not one per SMS.
  EXPECT_EQ(balanceAtStart + 2, turbo_.Count("GET", "/user/balance.json"));
}

// Keeps one notice stuck in a silent mail server while three cycles run, then shows that alerts,
// status requests and pushes went on. Dropping the mail server finally lets the e-mails fail, in
// the order the notices were raised.
TEST_F(JobAlertObserverTest, OperatorNoticesNeverHoldUpTheAlerts) {
  // The mail server takes the connection and says nothing; the push server is slow.
  std::optional<test::FakeSmtpServer> smtp(std::in_place, test::FakeSmtpBehaviour{.silent = true});
  configure("NOTIFICATION_METHODS = [\"email\", \"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n"
            "SMTP_HOST = \"localhost\"\nSMTP_PORT = " + std::to_string(smtp->Port()) +
            "\nSMTP_USERNAME = \"kelvaro@example.org\"\nSMTP_RECEIVERS = [\"ops@example.org\"]\n" + kTwoProviders);
  // The delay of 300 ms makes the pushes slow as well; a cycle that waited for them would be held
  // up.
  push_.Reply("POST", "/ops", {200, R"({"id":"1"})", "application/json", std::chrono::milliseconds(300)});
  turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":1,"response_status":"REFUSED"})"});
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501234567"})));
  start();

  // TurboSMS refuses the alarm: smsclub sends it, the next polls go on, and a failed status request
  // raises a second notice, all while the first notice's e-mail is still stuck.
  alertsNow(1, {"9"});
  observer().Cycle();
  alertsNow(2, {});
  observer().Cycle();
  alerts_.Reply("GET", "/api/v3/alerts/status", {503, "busy"});
  observer().Cycle();
  const std::string statusFailure = alerts_.BaseUrl() + "/api/v3/alerts/status failed - busy";
  // TurboSMS is tried once and refuses the alarm. The clear goes straight to smsclub, which
  // therefore has two sends: the alarm it took over and the clear.
  EXPECT_EQ(1u, sends(turbo_, "/message/send.json").size());
  EXPECT_EQ(2u, sends(club_, "/sms/send").size());
  EXPECT_EQ(3u, alerts_.Count("GET", "/api/v3/alerts/status"));
  // The push goes out on a lane of its own, without waiting for the stuck e-mail.
  EXPECT_TRUE(push_.WaitForCount("POST", "/ops", 2));
  // No e-mail has failed yet, so the first one is still waiting and the two pushes cannot have
  // waited for its end.
  EXPECT_EQ(std::string::npos, errText().find("Can't send"));

  // The mail server goes away: each notice now fails its e-mail, in order; the pushes went in order.
  smtp.reset();
  noticesSent();
  std::vector<std::string> pushed;
  for (const auto& r : push_.Requests()) pushed.push_back(r.body);
  EXPECT_EQ((std::vector<std::string>{"REFUSED", statusFailure}), pushed);
  const std::string err = errText();
  EXPECT_EQ(1u, test::CountOf(err, "Can't send email - REFUSED\n"));
  EXPECT_EQ(1u, test::CountOf(err, "Can't send email - " + statusFailure + "\n"));
  // Compares positions in the output: the failure for the refused SMS must be printed before the
  // one for the status request.
  EXPECT_LT(err.find("Can't send email - REFUSED\n"), err.find("Can't send email - " + statusFailure + "\n"));
}

TEST_F(JobAlertObserverTest, StartUpEndsWhenSubscriptionsCannotBeRead) {
  // Nothing was stored, so StartUp gives up before it asks the alert service anything, as the
  // empty request list shows.
  EXPECT_FALSE(observer().StartUp(stop_.get_token()));
  EXPECT_EQ("0 items in storage.data\n", errText());
  EXPECT_EQ(0u, alerts_.Requests().size());
}

TEST_F(JobAlertObserverTest, FileWatcherReloadsTheSubscriptionsWhileRunning) {
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  start();
  // Written after start(), so only the watcher can bring region 3 into force; the test itself
  // calls no reload.
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo({"3", "Дніпропетровська область", "State", {}}, {"0503333333"})));
  const std::string changed = (dir_ / "storage.data").string() + " changed, subscriptions updated\n";
  // One round of the watcher: it has seen the change and reloaded before it waits again.
  ASSERT_TRUE(watchClock_.WaitForSleeps(1));
  watchClock_.Step();
  ASSERT_TRUE(watchClock_.WaitForSleeps(2));
  EXPECT_EQ(1u, test::CountOf(errText(), changed)) << errText();
  // The watcher looks at the file once a second; the step clock records that period but does not
  // wait it out.
  EXPECT_EQ(std::chrono::seconds(1), watchClock_.Sleeps()[0]);
  alertsNow(1, {"3"});
  observer().Cycle();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0503333333")", "Тривога")}), turboSends());
}

// Holds a send inside the gateway, reloads meanwhile, then lets the send finish. The reload must
// not wait, the held text must go out once, and the next cycles must use the new list without
// repeating the alarm.
TEST_F(JobAlertObserverTest, ReloadWhileAGatewayHoldsASendNeitherWaitsNorLosesNorRepeatsAnything) {
  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo(KyivOblast(), {"0501111111"})));
  // TurboSMS holds every send until the test lets it answer; the REST client waits long enough.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // The flag is set under the mutex, so a handler cannot check it, miss the notification and
    // then sleep for good. A second call changes nothing, which lets the guard below open the gate
    // again.
    void Open() {
      {
        const std::scoped_lock lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
  // Shared with the handler, which runs on the fake server's side and stays registered there after
  // this test's locals are gone.
  const auto gate = std::make_shared<Gate>();
  turbo_.Handle("POST", "/message/send.json", [gate](const test::RecordedRequest&) -> CannedReply {
    std::unique_lock lock(gate->mutex);
    // Once open, the gate stays open, so the sends of the later cycles pass without waiting.
    gate->opened.wait(lock, [&] { return gate->open; });
    return {200, R"({"response_code":0,"response_status":"OK"})"};
  });
  restapi::RestClient patientRest{processLog_, std::chrono::seconds(60)};
  // A separate observer, because the fixture's one would use the ordinary REST client. It is
  // declared after patientRest and so destroyed before it.
  JobAlertObserver observer(AlertObserverDeps{settings_, providers_, storage_, console_, patientRest, tracker_, notices_,
                                              metrics_, clock_, &watchClock_});
  ASSERT_TRUE(observer.StartUp(stop_.get_token()));

  alertsNow(1, {"9"});
  std::jthread cycle([&observer] { observer.Cycle(); });
  // Declared after the cycle, so that the gate opens before the cycle is joined, whatever fails.
  const std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) { g->Open(); });
  // From here on the cycle is known to be inside the send. Reloading earlier could miss the
  // overlap this test is about.
  ASSERT_TRUE(turbo_.WaitForCount("POST", "/message/send.json", 1));

  ASSERT_TRUE(storage_.SaveSubscription(SubscriptionTo({"3", "Дніпропетровська область", "State", {}}, {"0503333333"})));
  // Runs on a thread of its own, so a reload that blocks ends as a failed check after 5 seconds
  // instead of hanging the test.
  auto reload = std::async(std::launch::async, [&observer] { observer.ReloadSubscriptions(); });
  const bool reloaded = reload.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The future of std::async waits in its destructor for its task, so a blocked reload has to be
  // released before the assertion leaves the test.
  if (!reloaded) gate->Open();  // so that the reload can end before the test does
  ASSERT_TRUE(reloaded) << "the reload waits for the send";
  EXPECT_EQ(1u, test::CountOf(errText(), (dir_ / "storage.data").string() + " changed, subscriptions updated\n"));
  EXPECT_EQ(0u, test::CountOf(errText(), "SMS message(s) sent successfully\n")) << "the send is still held";

  gate->Open();
  // After the join the cycle has finished its printing and bookkeeping, so the counts below are
  // final.
  cycle.join();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0501111111")", "Тривога")}), turboSends());
  EXPECT_EQ(1u, test::CountOf(errText(), "SMS message(s) sent successfully\n"));

  // The reload set the counter back: the same counter fetches the list again, and the alert the
  // cycle already sent is remembered, so it is not sent twice. The reloaded list is in force.
  alertsNow(1, {"9"});
  observer.Cycle();
  EXPECT_EQ(2u, alerts_.Count("GET", "/api/v3/alerts"));
  EXPECT_EQ(1u, turboSends().size());
  // Region 9 is already remembered, so of the two only region 3 gets an alarm. The next list drops
  // 9 and brings its clear, which makes three sends in all.
  alertsNow(2, {"9", "3"});
  observer.Cycle();
  alertsNow(3, {"3"});
  observer.Cycle();
  EXPECT_EQ((std::vector<std::string>{turboBody(R"("0501111111")", "Тривога"), turboBody(R"("0503333333")", "Тривога"),
                                      turboBody(R"("0501111111")", "Відбій")}),
            turboSends());
}

}  // namespace
}  // namespace kelvaro::server

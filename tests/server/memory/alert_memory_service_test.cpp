// The memory of alerts across restarts, through the real service: the sandboxed program started,
// stopped and killed by the tests, against the loopback fakes of the alert service, TurboSMS and the
// push server.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/time/utc_time.h"
#include "state/alert_memory.h"
#include "storage/storage.h"
#include "support/alert_replies.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using test::BackgroundKelvaro;
using test::CannedReply;
using test::Eventually;
using test::RecordedRequest;
using test::WriteFile;

constexpr std::string_view kUnusable = "Kelvaro - State file unusable";
constexpr std::string_view kWriteFailure = "Kelvaro - State file write failure";

class AlertMemoryService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(stateFolder_);
    underAlert_.ServeOn(alerts_);
    turbo_.Handle("POST", "/message/send.json", [this](const RecordedRequest& request) {
      const std::scoped_lock lock(mutex_);
      // The gateway has the SMS from here on, whether or not its answer ever reaches the service.
      if (answered_ < answerFirst_) {
        ++answered_;
        return CannedReply{200, R"({"response_code":0,"response_status":"OK"})"};
      }
      ++hung_;
      (void)request;
      return CannedReply{200, R"({"response_code":0,"response_status":"OK"})", "application/json", holdFor_};
    });
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
    push_.HandleAll([](const RecordedRequest&) { return CannedReply{200, R"({"id":"x","event":"message"})"}; });
  }

  // The settings, with `extra` lines added; without `withState` no STATE_FILE is set.
  void configure(int concurrency, bool withState = true, const std::string& extra = "") {
    std::string toml = "PORT = " + std::to_string(port_) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                       "ALERT_API_BASE_URL = \"" + alerts_.BaseUrl() + "\"\n" +
                       "TURBOSMS_API_BASE_URL = \"" + turbo_.BaseUrl() + "\"\n" +
                       "PUSH_NOTIFICATION_BASE_URL = \"" + push_.BaseUrl() + "/\"\n" +
                       "NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n" +
                       "SMS_SEND_CONCURRENCY = " + std::to_string(concurrency) + "\n";
    if (withState) toml += "STATE_FILE = \"" + stateFile_.string() + "\"\n";
    toml += extra +
            "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
            "SMS_ORIGINATOR = \"TURBO\"\nSMS_API_KEY = \"turbo-key\"\n";
    WriteFile(folder_ / "settings.toml", toml);
  }

  // One subscription for each of `ids`, its texts "ALARM <id>" and "CLEAR <id>".
  void subscribe(const std::vector<std::string>& ids) {
    std::vector<storage::Subscription> subscriptions;
    for (const std::string& id : ids) {
      subscriptions.push_back({region::DtoRegion{id, "Region " + id, "State", std::nullopt},
                               std::vector<std::string>{"050123" + std::string(4 - id.size(), '0') + id},
                               storage::SmsTemplate{"alarm", "T", "ALARM " + id},
                               storage::SmsTemplate{"clear", "T", "CLEAR " + id}});
    }
    ASSERT_TRUE(storage::Storage(folder_).RewriteSubscriptions(subscriptions));
  }

  // The alert service now lists `ids` under alert, its counter moved on.
  void alertsNow(const std::vector<std::string>& ids) { underAlert_.List(ids); }

  // From now on, the gateway answers the first `n` sends at once and holds every later one for
  // `hold` (past the test's end by default).
  void gatewayAnswersOnly(size_t n, std::chrono::milliseconds hold = 60s) {
    const std::scoped_lock lock(mutex_);
    answered_ = 0;
    answerFirst_ = n;
    hung_ = 0;
    holdFor_ = hold;
  }
  size_t hung() {
    const std::scoped_lock lock(mutex_);
    return hung_;
  }

  std::unique_ptr<BackgroundKelvaro> start() {
    auto service = std::make_unique<BackgroundKelvaro>(std::vector<std::string>{"start"}, folder_, dir_ / "kelvaro.log");
    EXPECT_TRUE(service->WaitForErr("Waiting for new events..."));
    return service;
  }
  // SIGTERM, and the run's standard error.
  static std::string stop(std::unique_ptr<BackgroundKelvaro>& service) {
    service->Signal(SIGTERM);
    auto result = service->Finish();
    EXPECT_EQ(0, result.exitStatus) << result.err;
    service.reset();
    return result.err;
  }
  static std::string kill(std::unique_ptr<BackgroundKelvaro>& service) {
    service->Signal(SIGKILL);
    auto result = service->Finish();
    EXPECT_EQ(SIGKILL, result.signal);
    service.reset();
    return result.err;
  }

  // How many sends of `text` reached the gateway.
  size_t sent(const std::string& text) const {
    size_t n = 0;
    for (const auto& r : turbo_.Requests()) {
      if (r.path == "/message/send.json" && r.body.find("\"" + text + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  size_t notices(std::string_view subject) const {
    size_t n = 0;
    for (const auto& r : push_.Requests()) {
      for (const std::string& title : r.HeaderValues("Title")) n += title == subject;
    }
    return n;
  }
  // The regions the state file remembers under alert, or pending; none when it holds no memory.
  std::optional<std::set<std::string>> remembered(state::RegionSet state::AlertMemory::*list = &state::AlertMemory::Alerts) const {
    auto memory = state::ReadStateFile(stateFile_);
    if (!memory) return std::nullopt;
    const std::vector<std::string> ids = ((*memory).*list).Ids();
    return std::set<std::string>(ids.begin(), ids.end());
  }
  bool remembers(const std::set<std::string>& ids) const {
    return Eventually([&] { return remembered() == ids; });
  }
  bool pending(const std::set<std::string>& ids) const {
    return Eventually([&] { return remembered(&state::AlertMemory::Pending) == ids; });
  }

  test::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "etc";
  std::filesystem::path stateFolder_ = dir_ / "state";
  std::filesystem::path stateFile_ = stateFolder_ / "state.json";
  int port_ = test::FreePort();

  // What the fakes answer from; declared before them, so that it outlives their last answer.
  std::mutex mutex_;
  // Guarded by mutex_.
  size_t answerFirst_ = SIZE_MAX;
  size_t answered_ = 0;
  size_t hung_ = 0;
  std::chrono::milliseconds holdFor_ = 60s;

  test::ChangingAlerts underAlert_;
  test::FakeHttpServer alerts_, turbo_, push_;
};

class AlertMemoryRestart : public AlertMemoryService, public ::testing::WithParamInterface<int> {};

TEST_P(AlertMemoryRestart, ARestartSendsWhatTheGapHeldAndNothingTwice) {
  configure(GetParam());
  subscribe({"1", "2", "3", "4"});
  alertsNow({"1", "2"});
  auto service = start();
  ASSERT_TRUE(remembers({"1", "2"}));
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("ALARM 2"));

  // A stop and a start while both alerts go on: nothing is sent again.
  std::string err = stop(service);
  service = start();
  std::this_thread::sleep_for(2500ms);  // two polls and more
  err = stop(service);
  EXPECT_NE(std::string::npos, err.find("Took over 2 remembered alert(s) from " + stateFile_.string() + ", last current at "))
      << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("ALARM 2"));

  // While the service is down (killed, this time), alert 1 ends and alert 3 starts: at the start the
  // clear of 1 and the alarm of 3 go out, once each, and 2 is not announced again.
  service = start();
  kill(service);
  alertsNow({"2", "3"});
  service = start();
  ASSERT_TRUE(remembers({"2", "3"}));
  err = stop(service);
  EXPECT_NE(std::string::npos, err.find(" Alert finished: Region 1(1)\n")) << err;
  EXPECT_NE(std::string::npos, err.find(" Alert started: Region 3(3)\n")) << err;
  EXPECT_EQ(std::string::npos, err.find("Region 2(2)")) << err;
  EXPECT_EQ(1u, sent("CLEAR 1"));
  EXPECT_EQ(1u, sent("ALARM 2"));
  EXPECT_EQ(1u, sent("ALARM 3"));
  EXPECT_EQ(0u, sent("CLEAR 2"));
  EXPECT_EQ(0u, notices(kUnusable));
}

TEST_P(AlertMemoryRestart, AKillRepeatsAtMostTheSmsInFlightAndLosesNone) {
  const auto concurrency = static_cast<size_t>(GetParam());
  configure(GetParam());
  const std::vector<std::string> ids = {"1", "2", "3", "4", "5", "6", "7", "8"};
  subscribe(ids);
  auto service = start();
  // Two sends are answered; every later one reaches the gateway and hangs there, accepted but not
  // yet answered, so its region is not written down yet.
  gatewayAnswersOnly(2);
  alertsNow(ids);
  ASSERT_TRUE(Eventually([&] { return hung() == concurrency; })) << hung();
  std::this_thread::sleep_for(300ms);  // nothing more starts while those are in flight
  ASSERT_EQ(concurrency, hung());
  const auto before = remembered();
  ASSERT_TRUE(before);
  kill(service);

  // Those answered before the kill were written down; the ones in flight were not.
  EXPECT_EQ(2u, before->size());
  std::map<std::string, size_t> sentBefore;
  for (const std::string& id : ids) sentBefore[id] = sent("ALARM " + id);
  for (const std::string& id : *before) EXPECT_EQ(1u, sentBefore[id]) << id;

  gatewayAnswersOnly(SIZE_MAX);
  service = start();
  ASSERT_TRUE(remembers(std::set<std::string>(ids.begin(), ids.end())));
  // Killed right after the last write: the next start repeats nothing.
  kill(service);
  service = start();
  std::this_thread::sleep_for(2500ms);
  stop(service);

  size_t repeated = 0;
  for (const std::string& id : ids) {
    const size_t n = sent("ALARM " + id);
    EXPECT_GE(n, 1u) << "region " << id << " never got its alarm";
    EXPECT_LE(n, 2u) << id;
    if (n == 2) {
      ++repeated;
      EXPECT_FALSE(before->contains(id)) << "region " << id << " was written down, yet sent again";
    }
  }
  EXPECT_EQ(concurrency, repeated);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, AlertMemoryRestart, ::testing::Values(1, 4),
                         [](const auto& info) { return "SendsAtOnce" + std::to_string(info.param); });

TEST_F(AlertMemoryService, AnSmsInFlightAtAKillGetsWhatItsRegionsStateCallsForAfterTheGap) {
  configure(1);
  subscribe({"1"});
  auto service = start();
  // The alarm reaches the gateway, which takes it and never answers; the alert ends while the
  // service is down. The people got the alarm: they get its clear.
  gatewayAnswersOnly(0);
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return hung() == 1; }));
  ASSERT_TRUE(pending({"1"}));
  kill(service);
  alertsNow({});
  gatewayAnswersOnly(SIZE_MAX);
  service = start();
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == 1; }));
  ASSERT_TRUE(remembers({}));
  ASSERT_TRUE(pending({}));

  // The other way round: the clear is under way at the kill, and the region comes under alert again
  // during the gap. The people may have the clear: they get the new alarm.
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 2; }));
  ASSERT_TRUE(remembers({"1"}));
  gatewayAnswersOnly(0);
  alertsNow({});
  ASSERT_TRUE(Eventually([&] { return hung() == 1; }));
  ASSERT_TRUE(pending({"1"}));
  kill(service);
  alertsNow({"1"});
  gatewayAnswersOnly(SIZE_MAX);
  service = start();
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 3; }));
  ASSERT_TRUE(pending({}));
  const std::string err = stop(service);
  EXPECT_NE(std::string::npos, err.find("; 1 region(s) whose SMS was under way get what their state now calls for")) << err;
  EXPECT_EQ(2u, sent("CLEAR 1"));
  EXPECT_EQ(3u, sent("ALARM 1"));
}

TEST_F(AlertMemoryService, ASigtermLetsTheSmsInFlightBeAnsweredAndWrittenBeforeTheServiceEnds) {
  configure(1);
  subscribe({"1"});
  auto service = start();
  gatewayAnswersOnly(0, 700ms);
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return hung() == 1; }));
  std::string err = stop(service);
  EXPECT_EQ(std::string::npos, err.find("were not settled")) << err;
  EXPECT_EQ(remembered(), std::set<std::string>{"1"});
  EXPECT_EQ(remembered(&state::AlertMemory::Pending), std::set<std::string>{});
  // The start after it sends nothing again.
  gatewayAnswersOnly(SIZE_MAX);
  service = start();
  std::this_thread::sleep_for(2500ms);
  err = stop(service);
  EXPECT_NE(std::string::npos, err.find("Took over 1 remembered alert(s)")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
}

TEST_F(AlertMemoryService, AMemoryOfTooManyRegionsIsRefusedWithoutHoldingUpTheAlarms) {
  configure(1);
  subscribe({"1", "2"});
  alertsNow({"1"});
  // 150,000 regions, 1.5 MB, in the format before: far more than the country has.
  std::string ids;
  for (int i = 0; i < 150000; ++i) ids += (i == 0 ? "\"" : ",\"") + std::to_string(100000 + i) + "\"";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  WriteFile(stateFile_, R"({"format":1,"confirmedAt":")" + UtcText(now) + R"(","alertRegionIds":[)" + ids + "]}");
  auto service = start();
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }, 5s));
  alertsNow({"2"});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == 1 && sent("ALARM 2") == 1; }, 5s));
  ASSERT_TRUE(remembers({"2"}));
  const std::string err = stop(service);
  EXPECT_NE(std::string::npos, err.find("\"alertRegionIds\" holds 150000 regions, more than 10000")) << err.substr(0, 2000);
  EXPECT_TRUE(Eventually([&] { return notices(kUnusable) == 1; }));
}

TEST_F(AlertMemoryService, AStateFileThatIsNoMemoryGivesTheAlarmsAgainAndIsReplaced) {
  configure(1);
  subscribe({"1", "2"});
  alertsNow({"1"});
  const std::string good = state::EncodeAlertMemory({{"1"}, {}, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())});
  const struct {
    std::string name;
    std::function<void()> make;
    std::string error;  // in the error line
    bool notice;
  } cases[] = {
      {"missing", [] {}, "no memory of alerts in " + stateFile_.string() + " yet", false},
      {"cut short", [&] { WriteFile(stateFile_, good.substr(0, good.size() / 2)); }, "not JSON", true},
      {"empty", [&] { WriteFile(stateFile_, ""); }, "not JSON", true},
      {"binary", [&] { WriteFile(stateFile_, std::string("\x7f" "ELF\x02\x01\x01\0\0", 9)); }, "not JSON", true},
      {"other format", [&] { WriteFile(stateFile_, R"({"format":3,"confirmedAt":"2026-12-17T21:53:00Z","alerts":[{"id":"1"}]})"); },
       "format 3 is not one this version reads", true},
      {"ids of a wrong form", [&] { WriteFile(stateFile_, R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[1]})"); },
       "item 1 is not a text", true},
      {"not a regular file", [&] { ASSERT_EQ(0, ::mkfifo(stateFile_.c_str(), 0600)); }, "is not a regular file", true},
  };
  size_t alarms = 0;
  size_t noticesSoFar = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(stateFile_);
    c.make();
    auto service = start();
    ASSERT_TRUE(remembers({"1"}));
    const std::string err = stop(service);
    // The start goes as without a memory: the alert in progress is announced.
    EXPECT_EQ(++alarms, sent("ALARM 1"));
    EXPECT_NE(std::string::npos, err.find(c.error)) << err;
    EXPECT_NE(std::string::npos, err.find("the alerts in progress are announced as new")) << err;
    EXPECT_EQ(std::string::npos, err.find("Took over")) << err;
    noticesSoFar += c.notice ? 1 : 0;
    EXPECT_TRUE(Eventually([&] { return notices(kUnusable) == noticesSoFar; })) << notices(kUnusable);
  }
}

TEST_F(AlertMemoryService, AMemoryOlderThanTheBoundIsNotTakenOver) {
  configure(1, true, "STATE_MAX_AGE_MINUTES = 30\n");
  subscribe({"1", "2"});
  alertsNow({"1"});
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Region 2 was under alert 31 minutes ago: its clear would tell of an alert long over.
  WriteFile(stateFile_, state::EncodeAlertMemory({{"1", "2"}, {}, now - 31min}));
  auto service = start();
  ASSERT_TRUE(remembers({"1"}));
  std::string err = stop(service);
  EXPECT_NE(std::string::npos, err.find("was last current at ")) << err;
  EXPECT_NE(std::string::npos, err.find(", 31 min ago, longer than 30 min: not taken over")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(0u, sent("CLEAR 2"));

  // Within the bound it is taken over.
  WriteFile(stateFile_, state::EncodeAlertMemory({{"1", "2"}, {}, now - 29min}));
  service = start();
  ASSERT_TRUE(remembers({"1"}));
  err = stop(service);
  EXPECT_NE(std::string::npos, err.find("Took over 2 remembered alert(s)")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("CLEAR 2"));
}

TEST_F(AlertMemoryService, AStateFileThatCannotBeWrittenStopsNoSmsAndIsToldOnce) {
  configure(1);
  subscribe({"1", "2", "3"});
  auto service = start();
  ASSERT_TRUE(remembers({}));
  // The folder goes (as root, permissions would not stop the service): every write fails.
  std::filesystem::remove_all(stateFolder_);
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));
  alertsNow({"1", "2"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 2") == 1; }));
  alertsNow({"2"});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == 1; }));
  EXPECT_TRUE(Eventually([&] { return notices(kWriteFailure) == 1; }));

  // The folder is back: the next write holds the whole memory again.
  std::filesystem::create_directories(stateFolder_);
  alertsNow({"2", "3"});
  ASSERT_TRUE(remembers({"2", "3"}));
  const std::string err = stop(service);
  EXPECT_EQ(1u, test::CountOf(err, "the memory of alerts cannot be written, so a restart may repeat alarms or miss clears: "))
      << err;
  EXPECT_NE(std::string::npos, err.find("The memory of alerts is written to " + stateFile_.string() + " again")) << err;
  EXPECT_EQ(1u, notices(kWriteFailure));
  EXPECT_EQ(1u, sent("ALARM 3"));
}

TEST_F(AlertMemoryService, WithoutAStateFileARestartAnnouncesTheAlertsInProgressAgain) {
  configure(1, false);
  subscribe({"1"});
  alertsNow({"1"});
  auto service = start();
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));
  stop(service);
  service = start();
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 2; }));
  const std::string err = stop(service);
  EXPECT_EQ(std::string::npos, err.find("memory of alerts")) << err;
  EXPECT_FALSE(std::filesystem::exists(stateFile_));
  EXPECT_TRUE(std::filesystem::is_empty(stateFolder_));
}

}  // namespace
}  // namespace kelvaro

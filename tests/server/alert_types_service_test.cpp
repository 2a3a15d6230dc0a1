// The kinds of alert through the service: the observer with the loopback fakes of the alert service
// and the gateways, cycle by cycle; then the sandboxed program restarted and killed, alone and as a
// pair through a real etcd, with its memory of alerts carrying the types.
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process_log.h"
#include "common/text_sink.h"
#include "common/time/utc_time.h"
#include "etcd/client.h"
#include "etcd/pair.h"
#include "restapi/utils.h"
#include "server/http/route_health.h"
#include "server/job_alert_observer.h"
#include "state/alert_memory.h"
#include "storage/storage.h"
#include "support/alert_replies.h"
#include "support/etcd_cluster.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/program.h"
#include "support/regions.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::server {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using region::AlertType;
using region::AlertTypeSet;
using storage::SmsTemplate;
using storage::Subscription;
using test::CannedReply;
using test::Eventually;
using test::Quoted;
using test::RecordedRequest;
using test::TypedRegion;

// Kyiv oblast with texts of its own for chemical threats (both) and artillery (an alarm only).
Subscription withTypeTexts(Subscription subscription) {
  subscription.AlarmSmsByType = {{"CHEMICAL", {"chem", "T", "Хімічна загроза"}}, {"ARTILLERY", {"art", "T", "Артобстріл"}}};
  subscription.ClearSmsByType = {{"CHEMICAL", {"chem-end", "T", "Хімічну загрозу знято"}}};
  return subscription;
}

class TypeTextsService : public test::ServiceFixture {
 protected:
  void SetUp() override {
    configure(test::kTwoProviders);
    gatewaysWork();
    // The regions' own records, asked for at start-up.
    alerts_.HandleAll([](const RecordedRequest&) { return CannedReply{200, "[]"}; });
  }

  void start(const Subscription& subscription) {
    ASSERT_TRUE(storage_.SaveSubscription(subscription));
    observer_ = std::make_unique<JobAlertObserver>(AlertObserverDeps{settings_, providers_, storage_, console_, rest_,
                                                                     tracker_, notices_, metrics_, clock_, &watchClock_});
    ASSERT_TRUE(observer_->StartUp(stop_.get_token()));
  }

  // One cycle on the alert service's next list: the event lines it printed (without their time) and
  // the texts it sent, each kind joined by " | ".
  std::string step(const std::vector<TypedRegion>& regions) {
    alerts_.Reply("GET", "/api/v3/alerts/status", test::StatusReply(++counter_));
    alerts_.Reply("GET", "/api/v3/alerts", test::TypedAlertListReply(regions));
    const size_t errBefore = errText().size();
    const size_t sendsBefore = sends(turbo_, "/message/send.json").size();
    observer_->Cycle();
    std::string events;
    std::istringstream printed(errText().substr(errBefore));
    for (std::string line; std::getline(printed, line);) {
      const size_t at = line.find(" Alert ");
      if (at != std::string::npos) events += (events.empty() ? "" : " | ") + line.substr(at + 1);
    }
    std::string texts;
    const auto bodies = sends(turbo_, "/message/send.json");
    for (size_t i = sendsBefore; i < bodies.size(); ++i) {
      texts += (texts.empty() ? "" : " | ") + Json::parse(bodies[i])["sms"]["text"].get<std::string>();
    }
    return events + " / " + texts;
  }

  std::stop_source stop_;
  // The file watcher's waits last until a test lets one go; declared before the observer, whose
  // watcher waits on it until the observer goes.
  test::StepClock watchClock_;
  std::unique_ptr<JobAlertObserver> observer_;
  uint64_t counter_ = 0;
};

TEST_F(TypeTextsService, WithoutTextsByTypeEveryKindOfAlertGetsTheSameTwoSmsAsBefore) {
  start(test::KyivSubscription());
  const std::string started = "Alert started: Київська область(9) / Тривога";
  const std::string finished = "Alert finished: Київська область(9) / Відбій";
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> types;  // the region's types at each list, then none
  } cases[] = {
      {"an air raid", {Quoted({"AIR"})}},
      {"artillery", {Quoted({"ARTILLERY"})}},
      {"street fighting", {Quoted({"URBAN_FIGHTS"})}},
      {"a chemical threat", {Quoted({"CHEMICAL"})}},
      {"a radiation threat", {Quoted({"NUCLEAR"})}},
      {"a name the service does not use", {Quoted({"DRONES"})}},
      {"no type, an empty and a null one", {{"", "\"\"", "null"}}},
      {"every kind at once, ending one by one",
       {Quoted({"AIR", "ARTILLERY", "URBAN_FIGHTS", "CHEMICAL", "NUCLEAR"}), Quoted({"CHEMICAL", "NUCLEAR"}),
        Quoted({"NUCLEAR"})}},
      {"new threats during an alert, one giving way to another",
       {Quoted({"AIR"}), Quoted({"AIR", "CHEMICAL"}), Quoted({"CHEMICAL"}), Quoted({"ARTILLERY", "DRONES"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(i == 0 ? started : " / ", step({{"9", c.types[i]}})) << "list " << i + 1;
    }
    EXPECT_EQ(finished, step({}));
  }
}

TEST_F(TypeTextsService, TextsByTypeTellEachThreatAndTheRegionsClearEndsTheAlert) {
  start(withTypeTexts(test::KyivSubscription()));
  const struct {
    const char* what;
    std::vector<std::string> types;
    std::string told;
  } steps[] = {
      {"the first type has a text of its own", Quoted({"CHEMICAL"}),
       "Alert started: CHEMICAL Київська область(9) / Хімічна загроза"},
      {"an air raid joins it: no text of its own, nothing sent", Quoted({"CHEMICAL", "AIR"}), " / "},
      {"the chemical threat ends while the air raid goes on", Quoted({"AIR"}),
       "Alert finished: CHEMICAL Київська область(9) / Хімічну загрозу знято"},
      {"artillery during the air raid", Quoted({"AIR", "ARTILLERY"}),
       "Alert started: ARTILLERY Київська область(9) / Артобстріл"},
      {"the artillery ends: no clear of its own", Quoted({"AIR"}), " / "},
      {"the last alert ends", {}, "Alert finished: Київська область(9) / Відбій"},
      {"an air raid and a chemical threat at once", Quoted({"AIR", "CHEMICAL"}),
       "Alert started: Київська область(9) | Alert started: CHEMICAL Київська область(9) / Тривога | Хімічна загроза"},
      {"both end at once", {}, "Alert finished: Київська область(9) / Відбій"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.told, step(s.types.empty() ? std::vector<TypedRegion>{} : std::vector<TypedRegion>{{"9", s.types}}));
  }
}

TEST_F(TypeTextsService, ADistrictAndItsRegionAreJudgedEachOnItsOwnTypesAndShownSo) {
  start(withTypeTexts(test::KyivSubscription()));
  EXPECT_EQ("Alert started: Київська область(9) | Alert started: CHEMICAL Бучанський район(101) / Тривога | Хімічна загроза",
            step({{"9", Quoted({"AIR"})}, {"101", Quoted({"CHEMICAL"})}}));
  EXPECT_EQ("Alert started: CHEMICAL Київська область(9) / Хімічна загроза",
            step({{"9", Quoted({"AIR", "CHEMICAL"})}, {"101", Quoted({"CHEMICAL"})}}));

  // What /healthz and `kelvaro status` give: the subscribed regions under alert with their types.
  http::RouteReply reply;
  http::HealthRoute(metrics_, 60s, reply);
  const Json health = Json::parse(reply.body);
  EXPECT_EQ(2, health["subscribedRegionsUnderAlert"]);
  EXPECT_EQ(Json::parse(R"([{"id":"9","name":"Київська область","types":["AIR","CHEMICAL"]},)"
                        R"({"id":"101","name":"Бучанський район","types":["CHEMICAL"]}])"),
            health["regionsUnderAlert"]);
  test::FakeHttpServer service;
  service.Reply("GET", "/healthz", {200, reply.body});
  test::TempDir statusFolder;
  test::WriteFile(statusFolder / "settings.toml", "PORT = " + std::to_string(service.Port()) + "\n");
  const std::string status = test::RunInProcess({"status"}, statusFolder.Path()).out;
  EXPECT_NE(std::string::npos, status.find("subscribed regions under alert: 2\n"
                                           "  Київська область(9): AIR, CHEMICAL\n"
                                           "  Бучанський район(101): CHEMICAL\n"))
      << status;

  // The district's alert ends (the region's clear, under the district's name), then the region's
  // chemical threat alone.
  EXPECT_EQ("Alert finished: Бучанський район(101) | Alert finished: CHEMICAL Київська область(9) / Відбій | "
            "Хімічну загрозу знято",
            step({{"9", Quoted({"AIR"})}}));
}

TEST_F(TypeTextsService, UnknownTypeNamesAreToldOnceEachSafelyAndWithinABound) {
  start(test::KyivSubscription());
  const std::string shown = "The alert service reports an alert type that kelvaro does not know, \"";
  const auto toldLines = [&] { return test::CountOf(errText(), shown); };
  // Repeated, empty, missing, with a line break and a terminal escape, far too long; region 31 is
  // followed by nobody.
  const std::vector<std::string> odd = {"\"DRONES\"", "\"DRONES\"", "\"\"", "", R"("BAD\nLINE\u001b[2J")",
                                        "\"" + std::string(300, 'Z') + "\""};
  EXPECT_EQ("Alert started: Київська область(9) / Тривога",
            step({{"9", odd}, {"31", Quoted({"AIR", "DRONES", "CHEMICAL"})}}));
  EXPECT_EQ(3u, toldLines()) << errText();
  EXPECT_EQ(1u, test::CountOf(errText(), shown + "DRONES\": its alerts count as UNKNOWN\n"));
  EXPECT_EQ(1u, test::CountOf(errText(), shown + "BAD LINE [2J\""));
  EXPECT_EQ(1u, test::CountOf(errText(), shown + std::string(64, 'Z') + "...\""));
  EXPECT_EQ(toldLines(), test::CountOf(logText(), shown)) << "the lines are logged";
  const std::string exposition = metrics_.Exposition();
  for (const char* sample : {"kelvaro_alerts_active{type=\"AIR\"} 1\n", "kelvaro_alerts_active{type=\"CHEMICAL\"} 1\n",
                             "kelvaro_alerts_active{type=\"UNKNOWN\"} 2\n", "kelvaro_alerts_active{type=\"NUCLEAR\"} 0\n"}) {
    EXPECT_NE(std::string::npos, exposition.find(sample)) << sample;
  }

  // The same names again, and one new.
  EXPECT_EQ(" / ", step({{"9", odd}, {"31", Quoted({"LASERS"})}}));
  EXPECT_EQ(4u, toldLines());

  // Hundreds of names, in one record and in many: past 64 in all, one line says they are no longer
  // named.
  std::vector<TypedRegion> many{{"9", odd}};
  for (int i = 0; i < 300; ++i) many.push_back({std::to_string(1000 + i), Quoted({"X" + std::to_string(i)})});
  many.push_back({"31", Quoted(std::vector<std::string>(500, "Y"))});
  EXPECT_EQ(" / ", step(many));
  EXPECT_EQ(64u, toldLines());
  const std::string more = "The alert service reports more alert types that kelvaro does not know: they are no longer "
                           "named, and count as UNKNOWN\n";
  EXPECT_EQ(1u, test::CountOf(errText(), more));
  many.push_back({"32", Quoted({"Z1", "Z2"})});
  step(many);
  EXPECT_EQ(64u, toldLines());
  EXPECT_EQ(1u, test::CountOf(errText(), more));
  EXPECT_NE(std::string::npos, metrics_.Exposition().find("kelvaro_alerts_active{type=\"UNKNOWN\"} 303\n"));
}

// The sandboxed program with a state file, restarted and killed, against the fakes.
class AlertTypesMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    underAlert_.ServeOn(alerts_);
    turbo_.Handle("POST", "/message/send.json", [this](const RecordedRequest& request) {
      std::chrono::milliseconds hold{0};
      {
        const std::scoped_lock lock(mutex_);
        // Taken by the gateway, and answered too late for the service to hear it.
        if (!held_.empty() && request.body.find("\"" + held_ + "\"") != std::string::npos) hold = 60s;
      }
      return CannedReply{200, R"({"response_code":0,"response_status":"OK"})", "application/json", hold};
    });
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
    WriteSettings();
    std::vector<Subscription> subscriptions;
    for (const std::string id : {"1", "2"}) {
      Subscription s{region::DtoRegion{id, "Region " + id, "State", std::nullopt}, std::vector<std::string>{"050123000" + id},
                     SmsTemplate{"alarm", "T", "ALARM " + id}, SmsTemplate{"clear", "T", "CLEAR " + id}};
      s.AlarmSmsByType = {{"CHEMICAL", {"chem", "T", "CHEM " + id}}, {"ARTILLERY", {"art", "T", "ART " + id}}};
      s.ClearSmsByType = {{"CHEMICAL", {"chem-end", "T", "CHEM-CLEAR " + id}}};
      subscriptions.push_back(std::move(s));
    }
    ASSERT_TRUE(storage::Storage(folder_).RewriteSubscriptions(subscriptions));
  }

  virtual void WriteSettings() {
    test::WriteFile(folder_ / "settings.toml",
                    "PORT = " + std::to_string(test::FreePort()) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                        "ALERT_API_BASE_URL = \"" + alerts_.BaseUrl() + "\"\n" + "TURBOSMS_API_BASE_URL = \"" +
                        turbo_.BaseUrl() + "\"\nNOTIFICATION_METHODS = []\nSTATE_FILE = \"" + stateFile_.string() +
                        "\"\n[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
                        "SMS_ORIGINATOR = \"TURBO\"\nSMS_API_KEY = \"turbo-key\"\n");
  }

  // The alert service now lists region 1 under `types` (none: no region under alert).
  void alertsNow(std::vector<TypedRegion> regions) { underAlert_.ListTyped(std::move(regions)); }
  void hold(const std::string& text) {
    const std::scoped_lock lock(mutex_);
    held_ = text;
  }

  std::unique_ptr<test::BackgroundKelvaro> start() {
    auto service = std::make_unique<test::BackgroundKelvaro>(std::vector<std::string>{"start"}, folder_, dir_ / "kelvaro.log");
    EXPECT_TRUE(service->WaitForErr("Waiting for new events..."));
    return service;
  }
  static std::string stop(std::unique_ptr<test::BackgroundKelvaro>& service, int signal = SIGTERM) {
    service->Signal(signal);
    auto result = service->Finish();
    service.reset();
    return result.err;
  }
  size_t sent(const std::string& text) const {
    size_t n = 0;
    for (const auto& r : turbo_.Requests()) {
      if (r.path == "/message/send.json" && r.body.find("\"" + text + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  // The state file's entry of region `id` in the alerts (or the pending regions), as written.
  std::optional<state::RegionEntry> entry(const std::string& id, bool pending = false) const {
    const auto memory = state::ReadStateFile(stateFile_);
    if (!memory) return std::nullopt;
    const state::RegionEntry* found = pending ? memory->Pending.Find(id) : memory->Alerts.Find(id);
    return found ? std::optional(*found) : std::nullopt;
  }
  bool remembers(const std::string& id, AlertTypeSet types) const {
    return Eventually([&] { return entry(id) == state::RegionEntry{id, types}; });
  }

  test::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "etc";
  std::filesystem::path stateFile_ = dir_ / "state.json";

  std::mutex mutex_;  // declared before the fakes, so that it outlives their last answer
  std::string held_;  // guarded by mutex_: sends of this text are held
  test::ChangingAlerts underAlert_;

  test::FakeHttpServer alerts_, turbo_;
};

TEST_F(AlertTypesMemory, ARestartOrAKillNeitherRepeatsATypesAlarmNorLosesItsClear) {
  const AlertTypeSet airAndChemical{AlertType::kAir, AlertType::kChemical};
  alertsNow({{"1", Quoted({"AIR"})}});
  auto service = start();
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));
  alertsNow({{"1", Quoted({"AIR", "CHEMICAL"})}});
  ASSERT_TRUE(Eventually([&] { return sent("CHEM 1") == 1; }));
  ASSERT_TRUE(remembers("1", airAndChemical));

  // A stop and a start while both go on: nothing again.
  stop(service);
  service = start();
  std::this_thread::sleep_for(2500ms);  // two polls and more
  std::string err = stop(service);
  EXPECT_NE(std::string::npos, err.find("Took over 1 remembered alert(s)")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("CHEM 1"));

  // Killed; while it is down the chemical threat ends and artillery starts: each is told once.
  service = start();
  stop(service, SIGKILL);
  alertsNow({{"1", Quoted({"AIR", "ARTILLERY"})}});
  service = start();
  ASSERT_TRUE(Eventually([&] { return sent("CHEM-CLEAR 1") == 1 && sent("ART 1") == 1; }));
  ASSERT_TRUE(remembers("1", AlertTypeSet{AlertType::kAir, AlertType::kArtillery}));

  // The chemical alarm is in flight at a kill (marked pending with its type), and the threat is
  // over when the service is back: the people get its clear, and no alarm again.
  hold("CHEM 1");
  alertsNow({{"1", Quoted({"AIR", "ARTILLERY", "CHEMICAL"})}});
  ASSERT_TRUE(Eventually([&] { return sent("CHEM 1") == 2; }));
  ASSERT_TRUE(Eventually([&] { return entry("1", true) == state::RegionEntry{"1", AlertTypeSet{AlertType::kChemical}}; }));
  stop(service, SIGKILL);
  hold("");
  alertsNow({{"1", Quoted({"AIR", "ARTILLERY"})}});
  service = start();
  ASSERT_TRUE(Eventually([&] { return sent("CHEM-CLEAR 1") == 2; }));
  ASSERT_TRUE(Eventually([&] { return !entry("1", true); }));
  alertsNow({});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == 1; }));
  err = stop(service);
  EXPECT_NE(std::string::npos, err.find("1 region(s) whose SMS was under way get what their state now calls for")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(2u, sent("CHEM 1"));
  EXPECT_EQ(1u, sent("ART 1"));
  EXPECT_FALSE(entry("1"));
}

TEST_F(AlertTypesMemory, AMemoryWithoutTypesIsTakenOverForTheRegionsAsAWhole) {
  const std::string now = UtcText(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const struct {
    const char* name;
    std::string memory;
  } cases[] = {
      {"the format before", R"({"format":1,"confirmedAt":")" + now + R"(","alertRegionIds":["1"]})"},
      // Region 2's SMS was under way: it gets what its state calls for, its alarm.
      {"regions written without their types",
       R"({"format":2,"confirmedAt":")" + now + R"(","alerts":[{"id":"1"}],"pending":[{"id":"2"}]})"},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    test::WriteFile(stateFile_, c.memory);
    // Region 1's types now are taken as told: no SMS for them; region 2 is new, or pending.
    alertsNow({{"1", Quoted({"AIR", "CHEMICAL"})}, {"2", Quoted({"AIR"})}});
    auto service = start();
    ASSERT_TRUE(Eventually([&] { return sent("ALARM 2") == round; }));
    ASSERT_TRUE(remembers("1", AlertTypeSet{AlertType::kAir, AlertType::kChemical}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(0u, sent("ALARM 1"));
    EXPECT_EQ(0u, sent("CHEM 1"));
    // The chemical threat told as a part of the region's alert ends, then the region's alert.
    alertsNow({{"1", Quoted({"AIR"})}});
    ASSERT_TRUE(Eventually([&] { return sent("CHEM-CLEAR 1") == round; }));
    alertsNow({});
    ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == round && sent("CLEAR 2") == round; }));
    const std::string err = stop(service);
    EXPECT_NE(std::string::npos, err.find("Took over 1 remembered alert(s)")) << err;
  }
}

// Two nodes through a real etcd: a takeover carries the types.
class AlertTypesPair : public AlertTypesMemory {
 protected:
  void SetUp() override {
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    AlertTypesMemory::SetUp();
    std::filesystem::create_directories(bravo_);
    std::filesystem::copy(folder_ / "storage.data", bravo_ / "storage.data");
    writeNode(bravo_, "bravo");
  }
  void WriteSettings() override { writeNode(folder_, "alpha"); }

  void writeNode(const std::filesystem::path& folder, const std::string& name) {
    std::string endpoints;
    for (const std::string& url : cluster_.ClientUrls()) endpoints += (endpoints.empty() ? "\"" : ", \"") + url + "\"";
    test::WriteFile(folder / "settings.toml",
                    "PORT = " + std::to_string(test::FreePort()) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                        "ALERT_API_BASE_URL = \"" + alerts_.BaseUrl() + "\"\n" + "TURBOSMS_API_BASE_URL = \"" +
                        turbo_.BaseUrl() + "\"\nNOTIFICATION_METHODS = []\nETCD_ENDPOINTS = [" + endpoints +
                        "]\nCLUSTER_NAME = \"types\"\nNODE_NAME = \"" + name + "\"\nLEADER_LEASE_SECONDS = 2\n" +
                        "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
                        "SMS_ORIGINATOR = \"" + name + "\"\nSMS_API_KEY = \"turbo-key\"\n");
  }
  size_t sentBy(const std::string& text, const std::string& node) const {
    size_t n = 0;
    for (const auto& r : turbo_.Requests()) {
      if (r.path == "/message/send.json" && r.body.find("\"" + text + "\"") != std::string::npos &&
          r.body.find("\"sender\":\"" + node + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  test::EtcdCluster cluster_;
  std::filesystem::path bravo_ = dir_ / "bravo";
  std::ostringstream etcdLog_;
  StreamSink sink_{etcdLog_};
};

TEST_F(AlertTypesPair, ATakeoverNeitherRepeatsATypesAlarmNorLosesItsClear) {
  auto alpha = start();
  ASSERT_TRUE(alpha->WaitForErr("Pair: this node is now leader:"));
  auto bravo = std::make_unique<test::BackgroundKelvaro>(std::vector<std::string>{"start"}, bravo_, bravo_ / "kelvaro.log");
  ASSERT_TRUE(bravo->WaitForErr("Waiting for new events..."));
  alertsNow({{"1", Quoted({"AIR"})}});
  ASSERT_TRUE(Eventually([&] { return sentBy("ALARM 1", "alpha") == 1; }));
  alertsNow({{"1", Quoted({"AIR", "CHEMICAL"})}});
  ASSERT_TRUE(Eventually([&] { return sentBy("CHEM 1", "alpha") == 1; }));
  // The memory in etcd holds both types.
  ProcessLog log{sink_};
  restapi::RestClient rest{log};
  etcd::Client etcd(rest, cluster_.ClientUrls());
  ASSERT_TRUE(Eventually([&] {
    const auto got = etcd.Range(etcd::OneKey(etcd::PairKeys("types").memory));
    if (!got || got->kvs.size() != 1) return false;
    const auto memory = state::DecodeAlertMemory(got->kvs[0].value);
    const state::RegionEntry* region = memory ? memory->Alerts.Find("1") : nullptr;
    return region != nullptr && region->Types == AlertTypeSet{AlertType::kAir, AlertType::kChemical};
  }));

  // The leader dies; while its lease runs out, the chemical threat ends.
  stop(alpha, SIGKILL);
  alertsNow({{"1", Quoted({"AIR"})}});
  ASSERT_TRUE(bravo->WaitForErr("Pair: this node is now leader:"));
  ASSERT_TRUE(Eventually([&] { return sentBy("CHEM-CLEAR 1", "bravo") == 1; }));
  std::this_thread::sleep_for(1500ms);
  alertsNow({});
  ASSERT_TRUE(Eventually([&] { return sentBy("CLEAR 1", "bravo") == 1; }));
  const std::string err = stop(bravo);
  EXPECT_NE(std::string::npos, err.find("Took over 1 remembered alert(s) from etcd key /kelvaro/types/memory")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("CHEM 1"));
  EXPECT_EQ(1u, sent("CHEM-CLEAR 1"));
}

}  // namespace
}  // namespace kelvaro::server

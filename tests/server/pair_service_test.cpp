// Two kelvaro nodes coordinated through a real etcd: the sandboxed program started, stopped and
// killed by the tests, against loopback fakes of the alert service (one per node, both telling the
// same alerts), TurboSMS and the push server.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/alert_replies.h"
#include "support/etcd_cluster.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/local_http.h"
#include "support/program.h"
#include "support/tcp_proxy.h"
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

constexpr std::string_view kCoordinationLost = "Kelvaro - Coordination lost";

// One node: its folder, its port, its own view of the alert service, and its process.
struct Node {
  std::string name;
  std::filesystem::path folder;
  int port = test::FreePort();
  test::FakeHttpServer alerts;
  std::unique_ptr<BackgroundKelvaro> process;
  std::map<std::string, size_t> seen;  // role lines already waited for

  // GET /healthz: the status and the body.
  std::pair<int, std::string> health() const {
    const auto reply = test::AskLocal(port, "/healthz", "GET", std::chrono::seconds(2));
    return reply ? std::pair(reply->status, reply->body) : std::pair(0, std::string());
  }
  std::string metrics() const {
    const auto reply = test::AskLocal(port, "/metrics");
    return reply ? reply->body : "";
  }
  size_t statusPolls() const { return alerts.Count("GET", "/api/v3/alerts/status"); }
};

class PairService : public ::testing::Test {
 protected:
  explicit PairService(test::EtcdClusterOptions options = {}) : cluster_(options) {}

  void SetUp() override {
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    for (Node* node : {&a_, &b_}) {
      node->folder = dir_ / node->name;
      std::filesystem::create_directories(node->folder);
      node->alerts.Handle("GET", "/api/v3/alerts/status", [this](const RecordedRequest&) {
        const std::scoped_lock lock(mutex_);
        return test::StatusReply(counter_);
      });
      node->alerts.Handle("GET", "/api/v3/alerts", [this](const RecordedRequest&) {
        const std::scoped_lock lock(mutex_);
        return test::AlertListReply(underAlert_);
      });
      node->alerts.HandleAll([](const RecordedRequest&) { return CannedReply{200, "[]"}; });
      subscribe(*node, {"1", "2", "3"});
    }
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":0,"response_status":"OK"})"});
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
    push_.HandleAll([](const RecordedRequest&) { return CannedReply{200, R"({"id":"x","event":"message"})"}; });
  }

  // The node's settings; `endpoints` are its etcd URLs (the cluster's by default).
  void configure(Node& node, std::vector<std::string> endpoints = {}) {
    if (endpoints.empty()) endpoints = cluster_.ClientUrls();
    std::string list;
    for (const std::string& url : endpoints) list += (list.empty() ? "\"" : ", \"") + url + "\"";
    WriteFile(node.folder / "settings.toml",
              "PORT = " + std::to_string(node.port) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                  "ALERT_API_BASE_URL = \"" + node.alerts.BaseUrl() + "\"\n" + "TURBOSMS_API_BASE_URL = \"" +
                  turbo_.BaseUrl() + "\"\n" + "PUSH_NOTIFICATION_BASE_URL = \"" + push_.BaseUrl() + "/\"\n" +
                  "NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n" +
                  "ETCD_ENDPOINTS = [" + list + "]\nCLUSTER_NAME = \"test\"\nNODE_NAME = \"" + node.name + "\"\n" +
                  "LEADER_LEASE_SECONDS = 2\n"
                  "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
                  "SMS_ORIGINATOR = \"" + node.name + "\"\nSMS_API_KEY = \"turbo-key\"\n");
  }

  void subscribe(Node& node, const std::vector<std::string>& ids, const std::string& tag = "") {
    std::vector<storage::Subscription> subscriptions;
    for (const std::string& id : ids) {
      subscriptions.push_back({region::DtoRegion{id, "Region " + id, "State", std::nullopt},
                               std::vector<std::string>{"05012300" + std::string(2 - id.size(), '0') + id,
                                                        "06712300" + std::string(2 - id.size(), '0') + id},
                               storage::SmsTemplate{"alarm", "T", "ALARM " + id + tag},
                               storage::SmsTemplate{"clear", "T", "CLEAR " + id + tag}});
    }
    ASSERT_TRUE(storage::Storage(node.folder).RewriteSubscriptions(subscriptions));
  }

  // `environment` adds to the node's environment ("NAME=value").
  void start(Node& node, const std::vector<std::string>& environment = {}) {
    if (!std::filesystem::exists(node.folder / "settings.toml")) configure(node);
    node.process = std::make_unique<BackgroundKelvaro>(std::vector<std::string>{"start"}, node.folder,
                                                       node.folder / "kelvaro.log", environment);
    ASSERT_TRUE(node.process->WaitForErr("Waiting for new events..."));
  }
  // Waits for the node's next line saying it took `role`.
  static bool becomes(Node& node, const std::string& role, std::chrono::seconds limit = 10s) {
    const std::string line = "Pair: this node is now " + role + ":";
    const size_t before = node.seen[line];
    const bool came = Eventually([&] { return test::CountOf(node.process->Err(), line) > before; }, limit);
    node.seen[line] = test::CountOf(node.process->Err(), line);
    EXPECT_TRUE(came) << node.name << " did not become " << role << ":\n" << node.process->Err();
    return came;
  }
  static std::string stop(Node& node, int signal = SIGTERM) {
    node.process->Signal(signal);
    auto result = node.process->Finish();
    node.process.reset();
    node.seen.clear();
    return result.err;
  }

  void alertsNow(std::vector<std::string> ids) {
    const std::scoped_lock lock(mutex_);
    underAlert_ = std::move(ids);
    ++counter_;
  }
  // Sends of `text` that reached the gateway, from `node` (its originator) or from either.
  size_t sent(const std::string& text, const std::string& node = "") const {
    size_t n = 0;
    for (const auto& r : turbo_.Requests()) {
      if (r.path != "/message/send.json" || r.body.find("\"" + text + "\"") == std::string::npos) continue;
      if (node.empty() || r.body.find("\"sender\":\"" + node + "\"") != std::string::npos) ++n;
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

  // What the fakes answer from; declared before them, so that it outlives their last answer.
  std::mutex mutex_;
  uint64_t counter_ = 1;                // guarded by mutex_
  std::vector<std::string> underAlert_;  // guarded by mutex_

  test::EtcdCluster cluster_;
  test::TempDir dir_;
  test::FakeHttpServer turbo_, push_;
  Node a_{"alpha"}, b_{"bravo"};
};

TEST_F(PairService, OnlyTheLeaderSendsAndAfterItsKillTheStandbySendsTheGapOnce) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(0u, b_.statusPolls()) << "a standby polls nothing";
  EXPECT_EQ(1u, sent("ALARM 1", "alpha"));
  const auto [status, body] = b_.health();
  EXPECT_EQ(200, status) << body;
  EXPECT_NE(std::string::npos, body.find(R"("role":"standby","leader":"alpha")")) << body;

  // The leader dies; while its lease runs out, alert 1 ends and alert 2 starts.
  stop(a_, SIGKILL);
  alertsNow({"2"});
  ASSERT_TRUE(becomes(b_, "leader"));
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == 1 && sent("ALARM 2") == 1; }));
  std::this_thread::sleep_for(1500ms);
  const std::string err = stop(b_);
  EXPECT_NE(std::string::npos, err.find("Took over 1 remembered alert(s) from etcd key /kelvaro/test/memory")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("CLEAR 1", "bravo"));
  EXPECT_EQ(1u, sent("ALARM 2", "bravo"));
  EXPECT_EQ(0u, notices(kCoordinationLost));
}

TEST_F(PairService, ALeaderStoppedBySigtermHandsOverAtOnce) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  std::this_thread::sleep_for(500ms);
  const auto stopped = std::chrono::steady_clock::now();
  a_.process->Signal(SIGTERM);
  ASSERT_TRUE(becomes(b_, "leader", 5s));
  const auto handover = std::chrono::steady_clock::now() - stopped;
  const std::string err = stop(a_);
  EXPECT_NE(std::string::npos, err.find("Gave up the leader key: the other node takes over")) << err;
  // Well before the two-second lease could have run out.
  EXPECT_LT(handover, 1900ms);
  alertsNow({"3"});
  EXPECT_TRUE(Eventually([&] { return sent("ALARM 3", "bravo") == 1; }));
  stop(b_);
}

TEST_F(PairService, ALeaderWithoutEtcdGoesOnSendingAndLeadsAgainWhenItIsBack) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  cluster_.Stop(0);
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1; }));
  EXPECT_TRUE(Eventually([&] { return notices(kCoordinationLost) == 1; }));
  const auto [status, body] = a_.health();
  EXPECT_EQ(503, status) << body;
  EXPECT_NE(std::string::npos, body.find("this node polls and sends without coordination")) << body;

  ASSERT_TRUE(cluster_.Restart(0));
  ASSERT_TRUE(becomes(a_, "leader"));
  alertsNow({});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1", "alpha") == 1; }));
  EXPECT_TRUE(Eventually([&] { return a_.health().first == 200; }));
  // Nobody else led meanwhile: nothing was sent twice, and the memory of the gap reached etcd.
  start(b_);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(0u, b_.statusPolls());
  stop(b_);
  stop(a_);
  EXPECT_EQ(1u, notices(kCoordinationLost));
}

TEST_F(PairService, ALeaderCutFromEtcdStepsDownWhenItSeesTheNewLeaderAndItsDuplicatesAreCounted) {
  test::TcpProxy proxy(std::stoi(cluster_.ClientUrl(0).substr(cluster_.ClientUrl(0).rfind(':') + 1)));
  configure(a_, {"http://127.0.0.1:" + std::to_string(proxy.Port())});
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  std::this_thread::sleep_for(500ms);

  proxy.Cut();
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  // Bravo still reaches etcd, sees the lease end and takes over; alpha still reaches bravo, but a
  // leader without coordination does not give up the alarms on that ground.
  ASSERT_TRUE(becomes(b_, "leader"));
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1 && sent("ALARM 1", "bravo") == 1; }));
  // One SMS to the subscription's two phones.
  EXPECT_TRUE(Eventually([&] { return a_.metrics().find("kelvaro_uncoordinated_sms_total 2\n") != std::string::npos; }))
      << a_.metrics();

  proxy.Restore();
  ASSERT_TRUE(becomes(a_, "standby"));
  alertsNow({});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1", "bravo") == 1; }));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(0u, sent("CLEAR 1", "alpha"));
  const std::string err = stop(a_);
  // Told by its coordination or by its next write of the memory, whichever reached etcd first.
  EXPECT_NE(std::string::npos, err.find("holds the leader key")) << err;
  stop(b_);
}

TEST_F(PairService, ANodeWhoseSubscriptionsDifferSaysSo) {
  subscribe(b_, {"1", "2"}, " (old)");
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  ASSERT_TRUE(b_.process->WaitForErr("the subscriptions or templates of this node differ from the leader's"));
  EXPECT_TRUE(Eventually([&] { return b_.health().first == 503; }));
  EXPECT_NE(std::string::npos, b_.health().second.find("differ from the leader's")) << b_.health().second;
  EXPECT_TRUE(Eventually([&] { return notices("Kelvaro - Subscriptions differ from the leader's") == 1; }));
  // Copied over, they match again.
  subscribe(b_, {"1", "2", "3"});
  ASSERT_TRUE(b_.process->WaitForErr("the subscriptions and templates match the leader's"));
  EXPECT_TRUE(Eventually([&] { return b_.health().first == 200; })) << b_.health().second;
  stop(b_);
  stop(a_);
}

TEST_F(PairService, EtcdThatAnswersGarbageNeverStopsTheAlarms) {
  test::FakeHttpServer broken;
  broken.HandleAll([n = std::make_shared<std::atomic<int>>(0)](const RecordedRequest&) {
    switch (++*n % 3) {
      case 0: return CannedReply{200, "{\"header\":"};
      case 1: return CannedReply{503, R"({"error":"etcdserver: request timed out","code":14})"};
      default: return CannedReply{400, R"({"error":"etcdserver: mvcc: required revision has been compacted","code":11})"};
    }
  });
  configure(a_, {broken.BaseUrl()});
  start(a_);
  // It says why, waits one lease length, then sends without coordination.
  ASSERT_TRUE(a_.process->WaitForErr("Pair: etcd cannot be reached: "));
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  alertsNow({"2"});
  EXPECT_TRUE(Eventually([&] { return sent("ALARM 2", "alpha") == 1; }));
  stop(a_);
}

TEST_F(PairService, ALeaderStoppedWithAnSmsInFlightHasItAnsweredBeforeItResignsAndTheNewLeaderSendsItNotAgain) {
  // The gateway takes its time over every send.
  turbo_.Handle("POST", "/message/send.json", [](const RecordedRequest&) {
    return CannedReply{200, R"({"response_code":0,"response_status":"OK"})", "application/json", 700ms};
  });
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  std::this_thread::sleep_for(500ms);
  alertsNow({"1"});
  ASSERT_TRUE(turbo_.WaitForCount("POST", "/message/send.json", 1));
  a_.process->Signal(SIGTERM);
  ASSERT_TRUE(becomes(b_, "leader", 5s));
  const std::string err = stop(a_);
  EXPECT_NE(std::string::npos, err.find("Gave up the leader key: the other node takes over")) << err;
  EXPECT_EQ(std::string::npos, err.find("were not settled")) << err;
  const size_t polls = b_.statusPolls();
  ASSERT_TRUE(Eventually([&] { return b_.statusPolls() >= polls + 2; }));
  EXPECT_EQ(1u, sent("ALARM 1"));
  const std::string bravo = stop(b_);
  EXPECT_NE(std::string::npos, bravo.find("Took over 1 remembered alert(s) from etcd key /kelvaro/test/memory")) << bravo;
}

TEST_F(PairService, AnAlarmInFlightAtTheLeadersKillGetsItsClearFromTheNewLeaderWhenTheAlertEndedMeanwhile) {
  auto hold = std::make_shared<std::atomic<bool>>(false);
  turbo_.Handle("POST", "/message/send.json", [hold](const RecordedRequest&) {
    // Taken by the gateway, and answered too late for the leader to hear it.
    return CannedReply{200, R"({"response_code":0,"response_status":"OK"})", "application/json", *hold ? 60s : 0s};
  });
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  *hold = true;
  alertsNow({"1"});
  ASSERT_TRUE(turbo_.WaitForCount("POST", "/message/send.json", 1));
  std::this_thread::sleep_for(300ms);  // the memory marked region 1 pending before the alarm left
  stop(a_, SIGKILL);
  *hold = false;
  alertsNow({});
  ASSERT_TRUE(becomes(b_, "leader"));
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1", "bravo") == 1; }));
  const std::string err = stop(b_);
  EXPECT_NE(std::string::npos, err.find("; 1 region(s) whose SMS was under way get what their state now calls for")) << err;
  EXPECT_EQ(1u, sent("ALARM 1"));
}

TEST_F(PairService, AMemoryWrittenByALeaderWhoseClockRunsAheadIsTakenOver) {
  // Alpha's wall clock runs 90 s ahead of bravo's.
  start(a_, {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "FAKETIME=+90s",
             "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  alertsNow({"1", "2"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1 && sent("ALARM 2", "alpha") == 1; }));
  std::this_thread::sleep_for(500ms);
  // Alert 1 ends while alpha is dead: bravo sends its clear, and no second alarm for alert 2.
  stop(a_, SIGKILL);
  alertsNow({"2"});
  ASSERT_TRUE(becomes(b_, "leader"));
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1", "bravo") == 1; })) << b_.process->Err();
  std::this_thread::sleep_for(1500ms);
  const std::string err = stop(b_);
  EXPECT_NE(std::string::npos, err.find("Took over 2 remembered alert(s) from etcd key /kelvaro/test/memory")) << err;
  EXPECT_EQ(1u, sent("ALARM 2"));
}

class PairQuorum : public PairService {
 protected:
  PairQuorum() : PairService({.members = 3}) {}
};

TEST_F(PairQuorum, ALeaderGoesOnSendingThroughALossOfQuorum) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  cluster_.Stop(1);
  cluster_.Stop(2);
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1; }));
  ASSERT_TRUE(cluster_.Restart(1));
  ASSERT_TRUE(cluster_.Restart(2));
  ASSERT_TRUE(becomes(a_, "leader", 15s));
  stop(a_);
}

}  // namespace
}  // namespace kelvaro

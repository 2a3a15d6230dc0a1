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
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/wire/base64.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "etcd/client.h"
#include "etcd/pair.h"
#include "restapi/utils.h"
#include "storage/storage.h"
#include "support/alert_replies.h"
#include "support/etcd_cluster.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fault_proxy.h"
#include "support/program.h"
#include "support/resident_memory.h"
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

  size_t statusPolls() const { return alerts.Count("GET", "/api/v3/alerts/status"); }
};

class PairService : public ::testing::Test {
 protected:
  explicit PairService(test::EtcdClusterOptions options = {}) : cluster_(options) {}

  void SetUp() override {
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    etcd_ = std::make_unique<etcd::Client>(rest_, cluster_.ClientUrls());
    for (Node* node : {&a_, &b_}) {
      node->folder = dir_ / node->name;
      std::filesystem::create_directories(node->folder);
      underAlert_.ServeOn(node->alerts);
      subscribe(*node, {"1", "2", "3"});
    }
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":0,"response_status":"OK"})"});
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
    push_.HandleAll([](const RecordedRequest&) { return CannedReply{200, R"({"id":"x","event":"message"})"}; });
  }

  // The node's settings; `endpoints` are its etcd URLs (the cluster's by default), `more` further lines.
  void configure(Node& node, std::vector<std::string> endpoints = {}, const std::string& more = "") {
    if (endpoints.empty()) endpoints = cluster_.ClientUrls();
    std::string list;
    for (const std::string& url : endpoints) list += (list.empty() ? "\"" : ", \"") + url + "\"";
    WriteFile(node.folder / "settings.toml",
              "PORT = " + std::to_string(node.port) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                  "ALERT_API_BASE_URL = \"" + node.alerts.BaseUrl() + "\"\n" + "TURBOSMS_API_BASE_URL = \"" +
                  turbo_.BaseUrl() + "\"\n" + "PUSH_NOTIFICATION_BASE_URL = \"" + push_.BaseUrl() + "/\"\n" +
                  "NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n" +
                  "ETCD_ENDPOINTS = [" + list + "]\nCLUSTER_NAME = \"test\"\nNODE_NAME = \"" + node.name + "\"\n" +
                  "LEADER_LEASE_SECONDS = 2\n" + more +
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

  // GET <path> of the node's endpoint: the status and the body (0 and empty when nothing answers).
  std::pair<int, std::string> get(const Node& node, const std::string& path) const {
    auto request = restapi::NewRequest("GET", "http://127.0.0.1:" + std::to_string(node.port) + path);
    if (!request) return {0, ""};
    request->direct = true;
    request->timeout = 2s;
    const auto reply = rest_.Send(*request);
    return reply ? std::pair(reply->status, reply->body) : std::pair(0, std::string());
  }
  std::pair<int, std::string> health(const Node& node) const { return get(node, "/healthz"); }
  std::string metrics(const Node& node) const { return get(node, "/metrics").second; }
  // The node's kelvaro_uncoordinated_sms_total; -1 when it shows none.
  long uncoordinated(const Node& node) const {
    const std::string all = metrics(node);
    const std::string name = "\nkelvaro_uncoordinated_sms_total ";
    const size_t at = all.find(name);
    return at == std::string::npos ? -1 : std::stol(all.substr(at + name.size()));
  }
  static int port(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

  void alertsNow(const std::vector<std::string>& ids) { underAlert_.List(ids); }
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

  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  restapi::RestClient rest_{processLog_};
  std::unique_ptr<etcd::Client> etcd_;  // the operator's own client, for edits by hand
  const etcd::PairKeys keys_{"test"};

  // What the fakes answer from; declared before them, so that it outlives their last answer.
  test::ChangingAlerts underAlert_;  // what every node's alert service lists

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
  const auto [status, body] = health(b_);
  EXPECT_EQ(200, status) << body;
  EXPECT_NE(std::string::npos, body.find(R"("role":"standby","leader":"alpha")")) << body;
  const test::ProgramResult summary = test::RunKelvaro({"status"}, b_.folder);
  EXPECT_EQ(0, summary.exitStatus) << summary.out << summary.err;
  EXPECT_TRUE(summary.out.starts_with("kelvaro stands by: alpha leads and watches alerts\n")) << summary.out;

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
  const auto [status, body] = health(a_);
  EXPECT_EQ(503, status) << body;
  EXPECT_NE(std::string::npos, body.find("this node polls and sends without coordination")) << body;

  ASSERT_TRUE(cluster_.Restart(0));
  ASSERT_TRUE(becomes(a_, "leader"));
  alertsNow({});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1", "alpha") == 1; }));
  EXPECT_TRUE(Eventually([&] { return health(a_).first == 200; }));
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
  EXPECT_TRUE(Eventually([&] { return metrics(a_).find("kelvaro_uncoordinated_sms_total 2\n") != std::string::npos; }))
      << metrics(a_);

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
  EXPECT_TRUE(Eventually([&] { return health(b_).first == 503; }));
  EXPECT_NE(std::string::npos, health(b_).second.find("differ from the leader's")) << health(b_).second;
  EXPECT_TRUE(Eventually([&] { return notices("Kelvaro - Subscriptions differ from the leader's") == 1; }));
  // Copied over, they match again.
  subscribe(b_, {"1", "2", "3"});
  ASSERT_TRUE(b_.process->WaitForErr("the subscriptions and templates match the leader's"));
  EXPECT_TRUE(Eventually([&] { return health(b_).first == 200; })) << health(b_).second;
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

// The standby's view of a leader that answers nothing but `{}` at every etcd call, or garbage: the
// alarms go on, from this node.
TEST_F(PairService, AnEndpointAnsweringEmptyObjectsNeverStopsTheLeaderSending) {
  test::FaultProxy proxy(port(cluster_.ClientUrl(0)));
  configure(a_, {proxy.Url()});
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  proxy.Set(test::FaultProxy::Reply{.body = "{}"});
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  alertsNow({"1"});
  EXPECT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1; }));
  EXPECT_EQ(503, health(a_).first);
  const std::string err = stop(a_);
  EXPECT_EQ(0u, test::CountOf(err, "this node is now standby")) << err;
}

TEST_F(PairService, AKeyWithoutALeaseWrittenByHandIsNoLeader) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(etcd_->Put({.key = keys_.leader, .value = R"({"node":"ghost"})"}));
  // The leader sees its key replaced, at its next renewal, and goes on; the standby asks it and
  // stands by.
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  stop(a_, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  alertsNow({"2"});
  ASSERT_TRUE(becomes(b_, "leader without coordination"));
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 2", "bravo") == 1; }));
  // About a lease for the leader's /healthz to go unanswered, and a poll.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
  const auto [status, body] = health(b_);
  EXPECT_EQ(503, status) << body;
  EXPECT_EQ(std::string::npos, body.find(R"("status":"ok")")) << body;
  EXPECT_GT(uncoordinated(b_), 0);
  stop(b_);
}

TEST_F(PairService, AKeyDeletedUnderALiveLeaderIsClaimedAgainAndNothingGoesTwice) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(etcd_->DeleteRange({.key = keys_.leader}));
  // Claimed again at its next renewal, or at once when a write of the memory found it gone.
  ASSERT_TRUE(Eventually([&] { return a_.process->Err().find("and no other node led meanwhile") != std::string::npos; }))
      << a_.process->Err();
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(1u, sent("ALARM 1", "alpha"));
  EXPECT_EQ(0, uncoordinated(a_));
  const std::string err = stop(b_);
  EXPECT_EQ(0u, test::CountOf(err, "this node is now leader")) << err;
  stop(a_);
}

TEST_F(PairService, ALeadershipRegainedAfterACutLongerThanTheLeaseKeepsWhatWasTextedMeanwhile) {
  test::FaultProxy proxy(port(cluster_.ClientUrl(0)));
  configure(a_, {proxy.Url()});
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));

  proxy.Set(test::FaultProxy::Refuse{});
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  alertsNow({"1", "2"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 2") == 1; }));
  alertsNow({"2"});
  ASSERT_TRUE(Eventually([&] { return sent("CLEAR 1") == 1; }));
  // Longer than the lease: etcd ends it, and the leader key goes with it.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto leader = etcd_->Range(etcd::OneKey(keys_.leader));
        return leader && leader->kvs.empty();
      },
      10s));

  proxy.Set(test::FaultProxy::Pass{});
  ASSERT_TRUE(becomes(a_, "leader"));
  // Its own memory, newer than etcd's, is what it goes on from, and what reaches etcd.
  EXPECT_TRUE(Eventually([&] {
    const auto memory = etcd_->Range(etcd::OneKey(keys_.memory));
    return memory && memory->kvs.size() == 1 && memory->kvs[0].value.find(R"("2")") != std::string::npos &&
           memory->kvs[0].value.find(R"("1")") == std::string::npos;
  }));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(1u, sent("ALARM 1"));
  EXPECT_EQ(1u, sent("ALARM 2"));
  EXPECT_EQ(1u, sent("CLEAR 1"));
  const std::string err = stop(a_);
  EXPECT_NE(std::string::npos, err.find("Pair: this node is now leader: won the leader key, and no other node led meanwhile"))
      << err;
}

TEST_F(PairService, ForgedRevisionsAndAHugeReplyNeverStopTheAlarms) {
  test::FaultProxy proxy(port(cluster_.ClientUrl(0)));
  const std::string most = "9223372036854775807";
  const std::string forged = R"({"header":{"cluster_id":"1","member_id":"1","revision":")" + most +
                             R"(","raft_term":"1"},"kvs":[{"key":")" + Base64Encode(keys_.leader) +
                             R"(","create_revision":")" + most + R"(","mod_revision":")" + most +
                             R"(","version":"1","lease":")" + most + R"(","value":")" +
                             Base64Encode(R"({"node":"forger"})") + R"("}],"count":"1"})";
  proxy.Set(test::FaultProxy::Reply{.body = forged});
  configure(a_, {proxy.Url()});
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1; }));

  proxy.Set(test::FaultProxy::Reply{.body = "{}", .padding = size_t{30} << 20});
  std::this_thread::sleep_for(2s);
  alertsNow({"1", "2"});
  EXPECT_TRUE(Eventually([&] { return sent("ALARM 2", "alpha") == 1; }));
  // The most memory the process ever held, as the kernel counts it.
  const long peakKiB = test::ResidentBytes("VmHWM", a_.process->Pid()) / 1024;
  EXPECT_GT(peakKiB, 0);
  if (test::kResidentMemoryMeansBody) {
    EXPECT_LT(peakKiB, 64 * 1024);
  }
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
  std::vector<std::string> ahead = {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "FAKETIME=+90s",
                                    "FAKETIME_DONT_FAKE_MONOTONIC=1"};
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer wants its runtime loaded first; the clock library comes before it here.
  ahead.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
  start(a_, ahead);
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

class PairFullEtcd : public PairService {
 protected:
  PairFullEtcd() : PairService({.quotaBackendBytes = 2 << 20}) {}

  // Writes under another prefix until etcd is out of space.
  void fill() {
    const std::string big(256 << 10, 'x');
    for (int i = 0; i < 64; ++i) {
      const auto put = etcd_->Put({.key = "/filler/" + std::to_string(i), .value = big});
      if (!put) {
        ASSERT_NE(std::string::npos, put.error().Message().find("database space exceeded")) << put.error().Message();
        return;
      }
    }
    FAIL() << "etcd never ran out of space";
  }
};

TEST_F(PairFullEtcd, AStandbyOfAnEtcdOutOfSpaceTakesOverAfterAboutTwoLeases) {
  start(a_);
  ASSERT_TRUE(becomes(a_, "leader"));
  start(b_);
  alertsNow({"1"});
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1") == 1; }));
  std::this_thread::sleep_for(500ms);
  fill();
  stop(a_, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  alertsNow({"1", "2"});
  ASSERT_TRUE(becomes(b_, "leader without coordination"));
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 2", "bravo") == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 7s);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(1u, sent("ALARM 1")) << "the memory copied before etcd filled up is taken over";
  const std::string err = stop(b_);
  // Said once, not at every look.
  EXPECT_EQ(1u, test::CountOf(err, "Pair: etcd is out of space and takes no writes")) << err;
  EXPECT_EQ(0u, test::CountOf(err, "Pair: etcd answers again")) << err;
}

class PairReadOnly : public PairService {
 protected:
  void SetUp() override {
    PairService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(cluster_.AddUser("reader", "reader-password", keys_.prefix, test::EtcdPermission::kRead));
    ASSERT_TRUE(cluster_.EnableAuth("root-password"));
    for (Node* node : {&a_, &b_}) {
      configure(*node, {}, "ETCD_USERNAME = \"reader\"\nETCD_PASSWORD = \"reader-password\"\n");
    }
  }
};

TEST_F(PairReadOnly, NodesThatMayOnlyReadTextTheAlertInProgress) {
  alertsNow({"1"});
  start(a_);
  start(b_);
  ASSERT_TRUE(becomes(a_, "leader without coordination"));
  ASSERT_TRUE(becomes(b_, "leader without coordination"));
  ASSERT_TRUE(Eventually([&] { return sent("ALARM 1", "alpha") == 1 && sent("ALARM 1", "bravo") == 1; }));
  // Each may have sent what the other sent: counted.
  EXPECT_TRUE(Eventually([&] { return uncoordinated(a_) > 0 && uncoordinated(b_) > 0; }));
  const std::string err = stop(a_);
  EXPECT_NE(std::string::npos, err.find("Pair: etcd refuses this node's requests: etcdserver: permission denied")) << err;
  stop(b_);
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

// How long a failover pair is without a working leader. Two kelvaro nodes (the sandboxed program the
// tests run) share a real one-member etcd on loopback and talk to loopback fakes of the alert service
// (one per node), TurboSMS and the push server. Each iteration starts a fresh pair under its own
// cluster name, lets the first node lead and poll, then ends it:
//   - SIGKILL: the leader dies without a word; an alert starts at once, in the gap. The iteration's
//     time runs from the kill to the standby's first SMS for that alert; the counters give the time
//     to the standby's first poll of the alert status as well, with the lease length beside them.
//   - SIGTERM: the leader stops and gives up its lease; the time runs from the signal to the
//     standby's first poll.
// The argument is LEADER_LEASE_SECONDS. What the figures should be is for the reader to judge: the
// benchmark asserts nothing about them.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "region/dto_region.h"
#include "storage/storage.h"
#include "support/alert_replies.h"
#include "shared_etcd.h"
#include "support/etcd_cluster.h"
#include "support/fake_http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::CannedReply;
using test::RecordedRequest;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The first moment something happened after a mark; unset until then.
class FirstAfter {
 public:
  void Arm() {
    const std::scoped_lock lock(mutex_);
    armed_ = true;
    at_.reset();
  }
  void Saw() {
    const std::scoped_lock lock(mutex_);
    if (armed_ && !at_) at_ = Clock::now();
  }
  std::optional<Clock::time_point> At() const {
    const std::scoped_lock lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  bool armed_ = false;
  std::optional<Clock::time_point> at_;
};

// One node: its folder, its port, its own alert service and its process.
struct Node {
  std::string name;
  std::filesystem::path folder;
  int port = test::FreePort();
  test::FakeHttpServer alerts;
  FirstAfter firstPoll;
  std::unique_ptr<test::BackgroundKelvaro> process;
};

// A fresh pair against the fakes, for one iteration.
class Pair {
 public:
  Pair(const test::EtcdCluster& etcd, const std::string& cluster, int leaseSeconds) {
    turbo_.Handle("POST", "/message/send.json", [this](const RecordedRequest& r) {
      if (r.body.find("ALARM 2") != std::string::npos && r.body.find("\"sender\":\"bravo\"") != std::string::npos) {
        firstSms_.Saw();
      }
      // Alert 1 began before the kill, and alpha texted it: bravo takes it over from etcd.
      if (r.body.find("ALARM 1") != std::string::npos && r.body.find("\"sender\":\"bravo\"") != std::string::npos) {
        ++repeats_;
      }
      return CannedReply{200, R"({"response_code":0,"response_status":"OK"})"};
    });
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
    push_.HandleAll([](const RecordedRequest&) { return CannedReply{200, R"({"id":"x","event":"message"})"}; });
    std::string endpoints;
    for (const std::string& url : etcd.ClientUrls()) endpoints += (endpoints.empty() ? "\"" : ", \"") + url + "\"";
    for (Node* node : {&a_, &b_}) {
      node->folder = dir_ / node->name;
      std::filesystem::create_directories(node->folder);
      node->alerts.Handle("GET", "/api/v3/alerts/status", [this, node](const RecordedRequest&) {
        node->firstPoll.Saw();
        const std::scoped_lock lock(mutex_);
        return test::StatusReply(counter_);
      });
      node->alerts.Handle("GET", "/api/v3/alerts", [this](const RecordedRequest&) {
        const std::scoped_lock lock(mutex_);
        return test::AlertListReply(underAlert_);
      });
      node->alerts.HandleAll([](const RecordedRequest&) { return CannedReply{200, "[]"}; });
      test::WriteFile(node->folder / "settings.toml",
                      "PORT = " + std::to_string(node->port) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n" +
                          "ALERT_API_BASE_URL = \"" + node->alerts.BaseUrl() + "\"\n" +
                          "ALERT_POLLING_FREQUENCY_SECONDS = 1\n" + "TURBOSMS_API_BASE_URL = \"" +
                          turbo_.BaseUrl() + "\"\n" + "PUSH_NOTIFICATION_BASE_URL = \"" + push_.BaseUrl() + "/\"\n" +
                          "NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n" +
                          "ETCD_ENDPOINTS = [" + endpoints + "]\nCLUSTER_NAME = \"" + cluster + "\"\n" +
                          "NODE_NAME = \"" + node->name + "\"\nLEADER_LEASE_SECONDS = " +
                          std::to_string(leaseSeconds) + "\n" +
                          "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
                          "SMS_ORIGINATOR = \"" + node->name + "\"\nSMS_API_KEY = \"turbo-key\"\n");
      std::vector<storage::Subscription> subscriptions;
      for (const std::string id : {"1", "2"}) {
        subscriptions.push_back({region::DtoRegion{id, "Region " + id, "State", std::nullopt},
                                 std::vector<std::string>{"05012300" + std::string(2 - id.size(), '0') + id},
                                 storage::SmsTemplate{"alarm", "T", "ALARM " + id},
                                 storage::SmsTemplate{"clear", "T", "CLEAR " + id}});
      }
      ok_ = ok_ && storage::Storage(node->folder).RewriteSubscriptions(subscriptions).has_value();
    }
  }
  ~Pair() {
    for (Node* node : {&a_, &b_}) {
      if (!node->process) continue;
      node->process->Signal(SIGTERM);
      node->process->Finish();
    }
  }

  // Starts alpha, waits until it leads and has polled (so that its memory of alert 1 is in etcd),
  // then starts bravo as the standby; false, with the reason in `why`, when that does not happen.
  bool Start(std::string& why) {
    if (!ok_) return why = "cannot write the data files", false;
    setAlerts({"1"});
    start(a_);
    if (!a_.process->WaitForErr("Pair: this node is now leader:")) return why = "alpha did not lead", false;
    if (!a_.alerts.WaitForCount("GET", "/api/v3/alerts", 1)) return why = "alpha did not poll", false;
    start(b_);
    if (!b_.process->WaitForErr("Waiting for new events...")) return why = "bravo did not start", false;
    // Two more polls of alpha's: its memory of alert 1 is in etcd, and bravo watches the leader key.
    const size_t polls = a_.alerts.Count("GET", "/api/v3/alerts/status");
    if (!a_.alerts.WaitForCount("GET", "/api/v3/alerts/status", polls + 2)) return why = "alpha stopped polling", false;
    return true;
  }

  // Signals the leader; the moment it was signalled.
  Clock::time_point EndLeader(int signal) {
    b_.firstPoll.Arm();
    firstSms_.Arm();
    const auto at = Clock::now();
    a_.process->Signal(signal);
    a_.process->Finish();
    a_.process.reset();
    return at;
  }
  // Alert 2 starts (alert 1 goes on).
  void AlertStarts() { setAlerts({"1", "2"}); }

  // Waits at most `limit` for `what`.
  static std::optional<Clock::time_point> WaitFor(const FirstAfter& what, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (auto at = what.At()) return at;
    }
    return std::nullopt;
  }
  const FirstAfter& StandbyPoll() const { return b_.firstPoll; }
  const FirstAfter& GapSms() const { return firstSms_; }
  // Alarms the new leader sent again for the alert that began before the kill.
  int Repeats() const { return repeats_.load(); }

 private:
  void start(Node& node) {
    node.process = std::make_unique<test::BackgroundKelvaro>(std::vector<std::string>{"start"}, node.folder,
                                                             node.folder / "kelvaro.log");
  }
  void setAlerts(std::vector<std::string> ids) {
    const std::scoped_lock lock(mutex_);
    underAlert_ = std::move(ids);
    ++counter_;
  }

  test::TempDir dir_;
  test::FakeHttpServer turbo_, push_;
  Node a_{"alpha"}, b_{"bravo"};
  FirstAfter firstSms_;
  std::atomic<int> repeats_{0};
  bool ok_ = true;

  std::mutex mutex_;
  uint64_t counter_ = 1;                // guarded by mutex_
  std::vector<std::string> underAlert_;  // guarded by mutex_
};

void BM_TakeoverAfterLeaderKill(benchmark::State& state) {
  std::string why;
  test::EtcdCluster* etcd = bench::SharedEtcd(why);
  if (etcd == nullptr) return state.SkipWithError(why.c_str());
  const int lease = static_cast<int>(state.range(0));
  double poll = 0, sms = 0, worstSms = 0, repeats = 0;
  for (auto _ : state) {
    Pair pair(*etcd, bench::NewClusterName("kill"), lease);
    if (!pair.Start(why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    const auto killed = pair.EndLeader(SIGKILL);
    pair.AlertStarts();
    const auto polled = Pair::WaitFor(pair.StandbyPoll(), std::chrono::seconds(lease + 20));
    const auto texted = Pair::WaitFor(pair.GapSms(), 20s);
    if (!polled || !texted) {
      state.SkipWithError("the standby did not take over and text the alert");
      break;
    }
    poll += secondsBetween(killed, *polled);
    sms += secondsBetween(killed, *texted);
    worstSms = std::max(worstSms, secondsBetween(killed, *texted));
    repeats += pair.Repeats();
    state.SetIterationTime(secondsBetween(killed, *texted));
  }
  if (state.error_occurred()) return;
  const auto n = static_cast<double>(state.iterations());
  state.counters["lease_s"] = lease;
  state.counters["first_poll_s"] = poll / n;
  state.counters["first_sms_s"] = sms / n;
  state.counters["worst_sms_s"] = worstSms;
  // How much later than the lease length the gap's alarm went out, at worst (the goal: under 2 s).
  state.counters["worst_sms_over_lease_s"] = worstSms - lease;
  state.counters["repeated_alarms"] = repeats;
}
BENCHMARK(BM_TakeoverAfterLeaderKill)->Arg(2)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HandoverAfterLeaderStop(benchmark::State& state) {
  std::string why;
  test::EtcdCluster* etcd = bench::SharedEtcd(why);
  if (etcd == nullptr) return state.SkipWithError(why.c_str());
  const int lease = static_cast<int>(state.range(0));
  double poll = 0, worstPoll = 0;
  for (auto _ : state) {
    Pair pair(*etcd, bench::NewClusterName("stop"), lease);
    if (!pair.Start(why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    const auto stopped = pair.EndLeader(SIGTERM);
    const auto polled = Pair::WaitFor(pair.StandbyPoll(), std::chrono::seconds(lease + 20));
    if (!polled) {
      state.SkipWithError("the standby did not take over");
      break;
    }
    poll += secondsBetween(stopped, *polled);
    worstPoll = std::max(worstPoll, secondsBetween(stopped, *polled));
    state.SetIterationTime(secondsBetween(stopped, *polled));
  }
  if (state.error_occurred()) return;
  state.counters["lease_s"] = lease;
  state.counters["first_poll_s"] = poll / static_cast<double>(state.iterations());
  state.counters["worst_poll_s"] = worstPoll;
}
BENCHMARK(BM_HandoverAfterLeaderStop)->Arg(2)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaro

BENCHMARK_MAIN();

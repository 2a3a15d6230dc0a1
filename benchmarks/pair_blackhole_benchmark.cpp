// What an etcd that drops packets costs the alarms of a pair's leader. The real alert observer and the
// real coordination of a pair lead against a real one-member etcd, reached through three endpoints,
// each a fault proxy in front of the member; the alert service and TurboSMS are loopback fakes. Each
// iteration is one cycle in which every one of 25 subscribed regions comes under alert (or, in turn,
// leaves it): its time runs from the start of the cycle to its end, 25 SMS handled and the balance
// checked. The arguments are SMS_SEND_CONCURRENCY and whether the proxies pass (0) or take every
// connection and never answer (1, a blackhole; set after the node leads and has taken its memory
// over). The difference between the two figures is what the silent etcd costs a cycle. The
// benchmark asserts nothing about the figures.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/process_log.h"
#include "common/task.h"
#include "common/text_sink.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "serving.h"
#include "server/job_alert_observer.h"
#include "server/notify/alert_notifier.h"
#include "server/notify/notice_queue.h"
#include "server/pair/coordinator.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "shared_etcd.h"
#include "support/etcd_cluster.h"
#include "support/fault_proxy.h"
#include "support/temp_dir.h"
#include "tracking/error_tracker.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Serving;
using test::CannedReply;
using test::RecordedRequest;

constexpr int kRegions = 25;
constexpr int kEndpoints = 3;

// Polls without waiting: the polling period is not what is measured.
class NoWaitClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds) override {}
};

struct AlertService {
  std::atomic<uint64_t> counter{1};
  std::atomic<bool> underAlert{false};

  CannedReply operator()(const RecordedRequest& r) {
    if (r.target == "/api/v3/alerts/status") {
      return bench::Json("{\"lastActionIndex\":" + std::to_string(counter.load()) + "}");
    }
    if (r.target == "/api/v3/alerts") {
      std::string list = "[";
      for (int i = 1; underAlert && i <= kRegions; ++i) {
        list += (i > 1 ? "," : "") + std::string(R"({"regionId":")") + std::to_string(i) +
                R"(","regionType":"State","lastUpdate":"2026-12-15T10:00:00Z","activeAlerts":[]})";
      }
      return bench::Json(list + "]");
    }
    return bench::Json("[]");
  }
};

struct Gateway {
  std::atomic<int> accepted{0};
  CannedReply operator()(const RecordedRequest& r) {
    if (r.method == "GET") return bench::Json(R"({"response_code":0,"response_result":{"balance":1000}})");
    ++accepted;
    return bench::Json(R"({"response_code":0,"response_status":"OK"})");
  }
};

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// One leading node and everything it uses.
struct World {
  AlertService alertService;
  Gateway gateway;
  Serving alerts{std::ref(alertService)};
  Serving turbo{std::ref(gateway)};
  std::vector<std::unique_ptr<test::FaultProxy>> proxies;
  test::TempDir folder;
  FdSink discard{::open("/dev/null", O_WRONLY)};
  ProcessLog log{discard};
  std::istringstream in;
  cli_utils::Console console{discard, log, in};
  settings::Settings settings;
  settings::Providers providers;
  storage::Storage storage{folder.Path()};
  restapi::RestClient rest{log};
  tracking::NoErrorTracker tracker;
  NoWaitClock clock;
  SystemTaskStarter tasks;
  metrics::Metrics metrics{clock};
  std::unique_ptr<server::notify::NoticeQueue> notices;
  std::unique_ptr<server::notify::AlertNotifier> pairNotifier;
  std::unique_ptr<server::pair::Coordinator> pair;
  std::unique_ptr<server::JobAlertObserver> observer;
  std::stop_source stop;

  World(const test::EtcdCluster& etcd, const std::string& cluster, int concurrency) {
    std::string endpoints;
    for (int i = 0; i < kEndpoints; ++i) {
      proxies.push_back(std::make_unique<test::FaultProxy>(portOf(etcd.ClientUrl(0))));
      endpoints += (i > 0 ? ", \"" : "\"") + proxies.back()->Url() + "\"";
    }
    for (int i = 1; i <= kRegions; ++i) {
      const std::string id = std::to_string(i);
      (void)storage.SaveSubscription(storage::Subscription{
          region::DtoRegion{id, "Region " + id, "State", std::vector<region::DtoRegion>{}},
          std::vector<std::string>{"0500000" + std::string(3 - id.size(), '0') + id},
          storage::SmsTemplate{"alarm", "T", "Alarm"}, storage::SmsTemplate{"clear", "T", "Clear"}});
    }
    const std::string toml = "ALERT_API_BASE_URL = \"" + alerts.BaseUrl() + "\"\nTURBOSMS_API_BASE_URL = \"" +
                             turbo.BaseUrl() + "\"\nSMS_SEND_CONCURRENCY = " + std::to_string(concurrency) +
                             "\nNOTIFICATION_METHODS = []\nETCD_ENDPOINTS = [" + endpoints + "]\nCLUSTER_NAME = \"" +
                             cluster + "\"\nNODE_NAME = \"alpha\"\nLEADER_LEASE_SECONDS = 10\n"
                             "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\n"
                             "SMS_API_KEY = \"t\"\n";
    settings = *settings::Settings::Parse(toml, folder.Path());
    providers = settings::Providers(settings.SmsProviders());
    notices = std::make_unique<server::notify::NoticeQueue>(log);
    pairNotifier = std::make_unique<server::notify::AlertNotifier>(settings, console, tracker, rest, *notices, metrics);
    pair = std::make_unique<server::pair::Coordinator>(server::pair::CoordinatorDeps{
        settings, storage, rest, console, *pairNotifier, metrics, clock, tasks, "alpha", "http://127.0.0.1:1"});
    observer = std::make_unique<server::JobAlertObserver>(server::AlertObserverDeps{
        settings, providers, storage, console, rest, tracker, *notices, metrics, clock, nullptr, nullptr, pair.get()});
  }
  ~World() {
    observer.reset();
    pair.reset();
    notices.reset();
  }

  // Starts the coordination and the observer, and makes one cycle so that the node leads and has
  // taken its memory over; false when it does not lead.
  bool Lead() {
    if (!pair->Start()) return false;
    if (!pair->AwaitLeading(std::chrono::seconds(10), stop.get_token())) return false;
    if (!observer->StartUp(stop.get_token())) return false;
    observer->Cycle();
    return pair->Leading();
  }
  void Blackhole() {
    for (auto& proxy : proxies) proxy->Set(test::FaultProxy::Blackhole{});
  }
  // The requests to etcd that failed so far, as /metrics tells them.
  double FailedEtcdRequests() const {
    const std::string text = metrics.Exposition();
    const std::string sample = "kelvaro_etcd_requests_total{result=\"failed\"} ";
    const size_t at = text.find(sample);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + sample.size()));
  }
};

void BM_CycleOf25Sms(benchmark::State& state) {
  std::string why;
  test::EtcdCluster* etcd = bench::SharedEtcd(why);
  if (etcd == nullptr) return state.SkipWithError(why.c_str());
  const bool blackhole = state.range(1) != 0;
  World world(*etcd, bench::NewClusterName("blackhole"), static_cast<int>(state.range(0)));
  if (!world.Lead()) return state.SkipWithError("the node did not lead");
  if (blackhole) world.Blackhole();
  double worst = 0;
  for (auto _ : state) {
    world.alertService.underAlert = !world.alertService.underAlert;
    ++world.alertService.counter;
    const int before = world.gateway.accepted;
    const auto began = Clock::now();
    world.observer->Cycle();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (world.gateway.accepted - before != kRegions) {
      state.SkipWithError("not every SMS was accepted");
      return;
    }
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["worst_ms"] = worst * 1000;
  // Still sending at the end; the etcd requests that timed out meanwhile.
  state.counters["leading"] = world.pair->Leading() ? 1 : 0;
  state.counters["etcd_failed"] = world.FailedEtcdRequests();
}
BENCHMARK(BM_CycleOf25Sms)
    ->ArgNames({"concurrency", "blackhole"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({25, 0})
    ->Args({25, 1})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaro

BENCHMARK_MAIN();

// How long a mass alert takes to reach every subscriber, through the real alert observer against
// loopback gateways that take 100 ms over every request: 25 subscribed regions come under alert
// (and later leave it) at once, with the SMS sent one at a time and 25 at a time. Each iteration's
// time runs from the moment the alert service's fake sends the alert list to the moment the
// gateway accepts the last SMS of the cycle.
//
// A second benchmark times a cycle in which the first provider refuses the alarm while the mail
// server is silent and the push server answers only after 10 s: the poll that follows must not wait
// for the operator notices, so the cycle costs the refused send and not more.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "server/job_alert_observer.h"
#include "server/notify/notice_queue.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "serving.h"
#include "tracking/error_tracker.h"

namespace kelvaro {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Serving;
using test::CannedReply;
using test::RecordedRequest;

constexpr int kRegions = 25;
constexpr std::chrono::milliseconds kGatewayDelay{100};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }


// Polls without waiting: the polling period is not what is measured.
class NoWaitClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds) override {}
};

// The alert service: `counter` and, when `underAlert`, every subscribed region under alert.
struct AlertService {
  int regions = kRegions;
  std::atomic<uint64_t> counter{1};
  std::atomic<bool> underAlert{false};
  std::atomic<int64_t> listSentAt{0};
  std::atomic<int64_t> statusAt{0};

  CannedReply operator()(const RecordedRequest& r) {
    if (r.target == "/api/v3/alerts/status") {
      statusAt = nowNs();
      return bench::Json("{\"lastActionIndex\":" + std::to_string(counter.load()) + "}");
    }
    if (r.target == "/api/v3/alerts") {
      std::string list = "[";
      for (int i = 1; underAlert && i <= regions; ++i) {
        list += (i > 1 ? "," : "") + std::string(R"({"regionId":")") + std::to_string(i) +
                R"(","regionType":"State","lastUpdate":"2026-12-15T10:00:00Z","activeAlerts":[]})";
      }
      listSentAt = nowNs();
      return bench::Json(list + "]");
    }
    return bench::Json("[]");  // one region's alerts, at start-up
  }
};

// A gateway that takes kGatewayDelay over every request; it refuses sends while `refuse` is set.
struct Gateway {
  bool turbo;
  std::atomic<bool> refuse{false};
  std::atomic<int64_t> lastAccepted{0};
  std::atomic<int> accepted{0};
  std::atomic<int64_t> refusedAt{0};

  CannedReply operator()(const RecordedRequest& r) {
    std::this_thread::sleep_for(kGatewayDelay);
    if (r.method == "GET") {
      return bench::Json(turbo ? R"({"response_code":0,"response_result":{"balance":1000}})"
                        : R"({"success_request":{"info":{"money":"1000","currency":"UAH"}}})");
    }
    if (refuse) {
      refusedAt = nowNs();
      return bench::Json(R"({"response_code":1,"response_status":"REFUSED"})");
    }
    ++accepted;
    lastAccepted = nowNs();
    return bench::Json(turbo ? R"({"response_code":0,"response_status":"OK"})" : R"({"success_request":{}})");
  }
};

// A mail server that takes the connection and never says a word: the kernel accepts it into the
// backlog of a socket that nobody reads.
struct SilentSmtp {
  int fd = -1;
  int port = 0;
  SilentSmtp() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentSmtp() { ::close(fd); }
};

std::filesystem::path makeFolder() {
  char folderTemplate[] = "/tmp/kelvaro-mass-alert-XXXXXX";
  return ::mkdtemp(folderTemplate);
}

// The observer and everything it uses, on loopback.
struct World {
  AlertService alertService;
  Gateway turbo{true}, club{false};
  Serving alerts{std::ref(alertService)};
  Serving turboServer{std::ref(turbo)};
  Serving clubServer{std::ref(club)};
  Serving push{[](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return bench::Json(R"({"id":"1"})");
  }};
  SilentSmtp smtp;
  std::filesystem::path folder = makeFolder();
  FdSink discard{::open("/dev/null", O_WRONLY)};
  ProcessLog log{discard};
  std::istringstream in;
  cli_utils::Console console{discard, log, in};
  settings::Settings settings;
  settings::Providers providers;
  storage::Storage storage{folder};
  restapi::RestClient rest{log};
  tracking::NoErrorTracker tracker;
  NoWaitClock clock;
  metrics::Metrics metrics{clock};  // outlives the notices, which count into it
  std::unique_ptr<server::notify::NoticeQueue> notices;
  std::unique_ptr<server::JobAlertObserver> observer;
  std::stop_source stop;

  World(int concurrency, bool notify, int regions = kRegions) {
    alertService.regions = regions;
    for (int i = 1; i <= regions; ++i) {
      const std::string id = std::to_string(i);
      (void)storage.SaveSubscription(storage::Subscription{
          region::DtoRegion{id, "Region " + id, "State", std::vector<region::DtoRegion>{}},
          std::vector<std::string>{"0500000" + std::string(3 - id.size(), '0') + id},
          storage::SmsTemplate{"alarm", "T", "Alarm"}, storage::SmsTemplate{"clear", "T", "Clear"}});
    }
    const std::string toml =
        "ALERT_API_BASE_URL = \"" + alerts.BaseUrl() + "\"\nTURBOSMS_API_BASE_URL = \"" + turboServer.BaseUrl() +
        "\"\nSMSCLUB_API_BASE_URL = \"" + clubServer.BaseUrl() + "\"\nPUSH_NOTIFICATION_BASE_URL = \"" +
        push.BaseUrl() + "/\"\nSMS_SEND_CONCURRENCY = " + std::to_string(concurrency) +
        "\nMINIMUM_PROVIDER_BALANCE = 10\nSMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 1\n" +
        (notify ? "NOTIFICATION_METHODS = [\"email\", \"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n"
                  "SMTP_HOST = \"localhost\"\nSMTP_PORT = " + std::to_string(smtp.port) +
                  "\nSMTP_USERNAME = \"k@example.org\"\nSMTP_RECEIVERS = [\"ops@example.org\"]\n"
                : "NOTIFICATION_METHODS = []\n") +
        "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\nSMS_API_KEY = \"t\"\n"
        "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"smsclub\"\nSMS_PROVIDER_PRIORITY = 2\nSMS_API_KEY = \"c\"\n";
    settings = *settings::Settings::Parse(toml, folder);
    providers = settings::Providers(settings.SmsProviders());
    notices = std::make_unique<server::notify::NoticeQueue>(log);
    observer = std::make_unique<server::JobAlertObserver>(
        server::AlertObserverDeps{settings, providers, storage, console, rest, tracker, *notices, metrics, clock});
    observer->StartUp(stop.get_token());
  }
  ~World() {
    observer.reset();
    notices.reset();
    std::filesystem::remove_all(folder);
  }
};

void MassAlert(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    world.alertService.underAlert = !world.alertService.underAlert;
    ++world.alertService.counter;
    const int before = world.turbo.accepted + world.club.accepted;
    world.observer->Cycle();
    if (world.turbo.accepted + world.club.accepted - before != kRegions) {
      state.SkipWithError("not every SMS was accepted");
      return;
    }
    const int64_t last = std::max(world.turbo.lastAccepted.load(), world.club.lastAccepted.load());
    state.SetIterationTime(static_cast<double>(last - world.alertService.listSentAt) / 1e9);
  }
}
BENCHMARK(MassAlert)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MassAlert)->Arg(25)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// From the alert list's reply to the next status request, for one region coming under alert (and
// leaving it, in turn), with the first provider refusing (argument 1) or not (0). The notices about
// a refusal are stuck behind a silent mail server and a push server that answers after 10 s; the
// difference between the two figures is what the refusal costs the next poll.
void RefusalBeforeNextPoll(benchmark::State& state) {
  World world(1, true, 1);
  const bool refuse = state.range(0) != 0;
  for (auto _ : state) {
    world.turbo.refuse = refuse;
    world.alertService.underAlert = !world.alertService.underAlert;
    ++world.alertService.counter;
    world.observer->Cycle();
    world.observer->Cycle();  // the next poll: the counter did not move
    state.SetIterationTime(static_cast<double>(world.alertService.statusAt - world.alertService.listSentAt) / 1e9);
    // The failover put smsclub first: turbosms goes back to the head for the next round.
    if (refuse) world.providers.Shift();
  }
}
BENCHMARK(RefusalBeforeNextPoll)->Arg(0)->Arg(1)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaro

BENCHMARK_MAIN();

// /healthz, /metrics and `kelvaro status` against the running service: Start with the real observer,
// dispatcher and endpoint, the outside services faked on loopback, and a clock on which time passes
// only by the service's own waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cmd_status.h"
#include "common/task.h"
#include "server/job_alert_observer.h"
#include "server/job_health_checker.h"
#include "server/request_metrics.h"
#include "server/server.h"
#include "support/console_fixture.h"
#include "support/alert_replies.h"
#include "support/local_http.h"
#include "support/program.h"
#include "support/regions.h"
#include "support/service_fixture.h"
#include "support/step_clock.h"
#include "support/text.h"

namespace kelvaro::server {
namespace {

using Json = nlohmann::json;
using test::AlertListReply;
using test::CannedReply;
using test::KyivSubscription;
using test::StatusReply;
using test::StepClock;

// Refuses every task, as a system out of threads would.
class RefusingTaskStarter final : public ITaskStarter {
 public:
  // The starter hands back an error in place of a thread and never runs the function it is given.
  Result<std::thread> Start(std::function<void()>) override { return Fail("cannot start a task: Resource temporarily unavailable"); }
};

// Whether something accepts connections on `address` (IPv4 or IPv6) port `port` now.
bool accepts(const std::string& address, int port) {
  // One buffer large enough for either address family, viewed through both pointers; only the
  // branch that parses the text sets the family and the size.
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton returns 1 only for a numeric address of the asked family, so "::1" fails here and is
  // taken by the IPv6 branch. A host name fits neither and yields false without a lookup.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
  ::close(fd);
  return connected;
}

// Whether this machine can listen on ::1 (a container may have no IPv6).
bool ipv6LoopbackWorks() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // A socket can often be created even where ::1 is not configured, so bind is the real test. Port
  // 0, left by the zeroed structure, lets the system choose a free port.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Sets the proxy variables of the environment for its lifetime; those that were set come back after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The value is copied into a string before setenv runs, because the pointer from getenv may
      // not survive the change. A variable that was not set is kept as nullopt and removed again
      // by the destructor, not set to an empty text.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // The names are string literals with static lifetime, so saved_ can keep bare pointers to them.
  // The environment belongs to the whole process, so two of these objects with overlapping
  // lifetimes must end in reverse order.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct HttpAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// The samples of an exposition, "name{labels}" -> value; comments left out.
std::map<std::string, double> samples(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    // Split at the last space, since a quoted label value may hold spaces itself. The line
    // kelvaro_status_polls_total{result="ok"} 3 gives the key up to the closing brace and the
    // value 3.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class ServiceHealthTest : public test::ServiceFixture {
 protected:
  ~ServiceHealthTest() override {
    // Start() runs until a stop is asked for, so the request has to come before the join or the
    // join would not return. A test that has stopped and joined the service itself skips this.
    // Destroying a thread that is still joinable would end the process, and this also runs when an
    // ASSERT leaves a test early.
    if (service_.joinable()) {
      shutdown_.RequestStop();
      service_.join();
    }
    // The notices count into serviceMetrics_ and go out through serviceRest_, which end before the
    // fixture's queue does.
    notices_.WaitIdle(std::chrono::seconds(10));
  }

  // Starts the service with the fixture's settings plus `extra`, and waits until it listens.
  void startService(const std::string& extra, bool listens = true) {
    // The settings come first because the observer, the checker and Start() are all handed
    // settings_. `listens` is false when the default address will not answer on the port: then the
    // caller waits in its own way.
    configure("PORT = " + std::to_string(port_) + "\n" + extra);
    observer_ = std::make_unique<JobAlertObserver>(AlertObserverDeps{
        settings_, providers_, storage_, console_, serviceRest_, tracker_, notices_, serviceMetrics_, vclock_,
        &watchClock_});
    checker_ = std::make_unique<JobHealthChecker>(HealthCheckDeps{settings_, console_, serviceRest_, tracker_, vclock_});
    // Start() blocks until shutdown, so it gets its own thread. The observer and the checker are
    // passed by reference and have to stay alive until the join.
    service_ = std::thread([this] {
      const auto started = Start(ServerDeps{settings_, console_, processLog_, errSink_, outSink_, tracker_, shutdown_,
                                            vclock_, dir_.Path() / "kelvaro.log", notices_, serviceMetrics_,
                                            serviceRest_.Timeout(), *serviceTasks_},
                                 *observer_, *checker_);
      EXPECT_TRUE(started) << started.error().Message();
    });
    if (listens) {
      ASSERT_TRUE(test::WaitUntilListening(port_));
    }
  }

  // Lets the observer's current wait end, and waits until it has done its round and waits again.
  void step() {
    // Count before letting the wait go. Counted afterwards, the number could already include the
    // observer's next wait, and the test would then wait for one more that needs another step.
    const size_t before = vclock_.Sleeps().size();
    vclock_.Step();
    ASSERT_TRUE(vclock_.WaitForSleeps(before + 1));
  }

  HttpAnswer request(const std::string& method, const std::string& target) {
    const auto reply = test::AskLocal(port_, target, method);
    if (!reply) {
      // A missing answer is recorded as a failure without ending the test; the caller gets status
      // 0 and empty texts.
      ADD_FAILURE() << method << " " << target << ": no answer";
      return {};
    }
    return {reply->status, test::HeaderOf(*reply, "Content-Type"), reply->body};
  }
  // parse throws on an empty body, so a request without an answer ends the test here.
  Json healthz() { return Json::parse(request("GET", "/healthz").body); }
  std::string exposition() { return request("GET", "/metrics").body; }

  // `kelvaro status` with settings that name the service's port, as an operator runs it.
  test::ProgramResult status(int port, const std::string& extra = "") {
    // A folder of its own keeps these settings apart from the service's, so the port given here
    // may also be another server's.
    const auto folder = dir_.Path() / "status-etc";
    std::filesystem::create_directories(folder);
    test::WriteFile(folder / "settings.toml", "PORT = " + std::to_string(port) + "\n" + extra);
    return test::RunInProcess({"status"}, folder);
  }

  int port_ = test::FreePort();
  SystemTaskStarter systemTasks_;
  // A pointer, so that a test can put in another starter before startService() reads it.
  ITaskStarter* serviceTasks_ = &systemTasks_;
  // Time moves only by the observer's waits, which last until the test lets one go; a wait of a
  // minute or more (a suspension window) outlasts the test.
  StepClock vclock_{{.longest = std::chrono::minutes(1)}};
  // The order of these three follows their use: the metrics read vclock_, requestMetrics_ counts
  // into the metrics, and the REST client reports to requestMetrics_. The client's limit of 1 s
  // also enters the health bound of 15 s.
  metrics::Metrics serviceMetrics_{vclock_};
  RequestMetrics requestMetrics_{serviceMetrics_};
  restapi::RestClient serviceRest_{processLog_, std::chrono::seconds(1), {}, &requestMetrics_};
  test::StepClock watchClock_;
  test::WaitingSink outSink_;
  Shutdown shutdown_;
  std::unique_ptr<JobAlertObserver> observer_;
  std::unique_ptr<JobHealthChecker> checker_;
  std::thread service_;
};

TEST_F(ServiceHealthTest, OkWhilePollingWithTheStateItRestsOn) {
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(41));
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({"9", "31"}));
  startService(test::kTwoProviders);
  // Waiting for the first sleep makes sure the observer has finished its start-up work and stands
  // still, so the state read next cannot change underneath.
  ASSERT_TRUE(vclock_.WaitForSleeps(1));

  // Polling, but no status poll has been made yet.
  const Json before = healthz();
  EXPECT_EQ("failing", before["status"]);
  EXPECT_EQ(Json::array({"no status poll of the alert service has succeeded yet"}), before["reasons"]);

  // Ends the first wait of 1 s; the poll finds counter 41 and fetches the alert list before the
  // next wait begins.
  step();
  const HttpAnswer answer = request("GET", "/healthz?verbose=1");
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("application/json; charset=utf-8", answer.contentType);
  const Json health = Json::parse(answer.body);
  // The whole object is compared, so a new field in the reply has to be added here too. The ages
  // are 0.0 because the clock stands still after the step. Region 31 is in the alert list but has
  // no subscription and is left out, and smsclub has no balance because the head provider alone
  // has been asked.
  const Json expected = {
      {"status", "ok"},
      {"reasons", Json::array()},
      {"observer", "polling"},
      {"observerError", nullptr},
      {"lastSuccessfulPollAgeSeconds", 0.0},
      // 2 x 1 s polling + 3 x 1 s request limit (this test's) + 10 s error wait.
      {"pollAgeBoundSeconds", 15},
      {"lastStatusError", nullptr},
      {"lastAlertListFetchAgeSeconds", 0.0},
      {"lastCounterHandled", 41},
      {"subscriptions", 1},
      {"subscribedRegionsUnderAlert", 1},
      {"regionsUnderAlert", {{{"id", "9"}, {"name", "Київська область"}, {"types", {"UNKNOWN"}}}}},
      {"providers",
       {{{"name", "turbosms"}, {"priority", 1}, {"marked", false}, {"mark", nullptr}, {"balance", 500.0}},
        {{"name", "smsclub"}, {"priority", 2}, {"marked", false}, {"mark", nullptr}, {"balance", nullptr}}}},
      {"smsSendingSuspended", false},
      {"smsSendingSuspendedUntil", nullptr},
      {"lastReload", nullptr},
      {"stateFile", nullptr},
      {"role", nullptr},
      {"leader", nullptr},
  };
  EXPECT_EQ(expected, health) << health.dump(2);

  // HEAD answers like GET without a body; other methods and paths get the usual 404.
  const HttpAnswer head = request("HEAD", "/healthz");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);
  // An extra slash, a longer path or another method is no route here; HEAD works for /healthz but
  // not for /metrics.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/healthz"}, {"HEAD", "/metrics"}, {"POST", "/metrics"}, {"GET", "/healthz/"}, {"GET", "/metricsx"}}) {
    SCOPED_TRACE(method + " " + target);
    const HttpAnswer refused = request(method, target);
    EXPECT_EQ(404, refused.status);
    EXPECT_EQ(method == "HEAD" ? "" : "404 page not found", refused.body);
  }
  const HttpAnswer metrics = request("GET", "/metrics?x=1");
  EXPECT_EQ(200, metrics.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", metrics.contentType);

  // Every request is echoed like any other, without its query.
  EXPECT_TRUE(errSink_.WaitFor("GET /metrics\n", 1));
  EXPECT_EQ(1u, test::CountOf(errText(), "\nHEAD /healthz\n"));
  EXPECT_NE(std::string::npos, test::ReadFile(dir_.Path() / "kelvaro.log").find(" GET /healthz/\n"));

  const auto result = status(port_);
  EXPECT_EQ(cli::kStatusOk, result.exitStatus) << result.err;
  EXPECT_EQ(
      "kelvaro is watching alerts\n"
      "last successful status poll: 0.0 s ago (bound 15 s)\n"
      "head SMS provider: turbosms, balance 500\n"
      "SMS sending: active\n"
      "subscribed regions under alert: 1\n"
      "  Київська область(9): UNKNOWN\n",
      result.out);
}

TEST_F(ServiceHealthTest, FailingOnceTheStatusEndpointHasFailedLongerThanTheBound) {
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  // One success, then failures: the 503 is the last entry and goes on being given to later polls.
  alerts_.ReplySequence("GET", "/api/v3/alerts/status", {StatusReply(7), {503, "maintenance"}});
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({}));
  startService(test::kTwoProviders);
  ASSERT_TRUE(vclock_.WaitForSleeps(1));

  step();  // t = 1 s: the one success
  step();  // t = 2 s: a failure; now in the wait after it
  Json health = healthz();
  EXPECT_EQ("ok", health["status"]) << health.dump();
  EXPECT_EQ("maintenance", health["lastStatusError"]);
  step();  // t = 12 s
  step();  // t = 13 s: a failure, age 12 s, still within the 15 s bound
  EXPECT_EQ("ok", healthz()["status"]);
  // An ordinary wait is 1 s and the wait after a failure 10 s, so the polls fall at t = 1, 2 and
  // 13 s: 2 + 10 + 1 = 13. The next wait ends at 13 + 10 = 23 s, which makes the success at 1 s 22
  // s old, beyond the bound of 15 s.
  step();  // t = 23 s: age 22 s

  const HttpAnswer answer = request("GET", "/healthz");
  EXPECT_EQ(503, answer.status);
  health = Json::parse(answer.body);
  EXPECT_EQ("failing", health["status"]);
  EXPECT_EQ(Json::array({"the last successful status poll was 22 s ago (the bound is 15 s); last error: maintenance"}),
            health["reasons"]);
  EXPECT_EQ(22.0, health["lastSuccessfulPollAgeSeconds"]);
  EXPECT_EQ("polling", health["observer"]);
  EXPECT_EQ(1.0, samples(exposition())["kelvaro_status_polls_total{result=\"ok\"}"]);

  const auto result = status(port_);
  EXPECT_EQ(cli::kStatusFailing, result.exitStatus) << result.err;
  EXPECT_EQ(
      "kelvaro is NOT watching alerts:\n"
      "  - the last successful status poll was 22 s ago (the bound is 15 s); last error: maintenance\n"
      "last successful status poll: 22 s ago (bound 15 s)\n"
      "head SMS provider: turbosms, balance 500\n"
      "SMS sending: active\n",
      result.out);
}

TEST_F(ServiceHealthTest, FailingWhenTheObserverEndedAtStartUp) {
  // No storage.data: the observer cannot start; the endpoint still answers.
  const auto missing = storage_.ReadSubscriptions();
  // The expected text is taken from storage itself, before the service starts, so the test does
  // not spell out the message.
  ASSERT_FALSE(missing);
  startService(test::kTwoProviders);
  ASSERT_TRUE(errSink_.WaitFor(missing.error().Message()));

  // The state is set just after the error is printed.
  Json health = healthz();
  for (int i = 0; i < 100 && health["observer"] != "ended"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    health = healthz();
  }
  EXPECT_EQ("failing", health["status"]);
  EXPECT_EQ(Json::array({"the alert observer ended at start-up: " + missing.error().Message()}), health["reasons"]);
  EXPECT_EQ(missing.error().Message(), health["observerError"]);
  // null, not 0: no poll has succeeded, so there is no age to give.
  EXPECT_EQ(nullptr, health["lastSuccessfulPollAgeSeconds"]);
  EXPECT_EQ(Json::array(), health["providers"]);  // the observer never reached its balance check

  const auto result = status(port_);
  EXPECT_EQ(cli::kStatusFailing, result.exitStatus) << result.err;
  EXPECT_EQ(
      "kelvaro is NOT watching alerts:\n"
      "  - the alert observer ended at start-up: " + missing.error().Message() + "\n"
      "last successful status poll: none yet (bound 15 s)\n"
      "head SMS provider: none\n"
      "SMS sending: active\n",
      result.out);
}

TEST_F(ServiceHealthTest, FailingAfterAReloadThatFailedOrLeftNoSubscriptionUntilAGoodOne) {
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(4));
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({}));
  startService(test::kTwoProviders);
  ASSERT_TRUE(vclock_.WaitForSleeps(1));
  step();
  ASSERT_EQ("ok", healthz()["status"]);

  const std::filesystem::path file = dir_.Path() / "storage.data";
  test::WriteFile(file, "");  // a cut write
  // The reload runs on the test's thread, so its outcome is in place when the call returns; no
  // step is needed, and the poll age does not grow.
  observer_->ReloadSubscriptions();
  HttpAnswer answer = request("GET", "/healthz");
  EXPECT_EQ(503, answer.status);
  Json health = Json::parse(answer.body);
  EXPECT_EQ(Json::array({"the subscriptions file could not be reloaded, the previous subscriptions are still texted: "
                         "0 items in storage.data"}),
            health["reasons"]);
  // A failed reload keeps the list already loaded, so the count stays 1 and texts still go out.
  EXPECT_EQ(1, health["subscriptions"]);
  EXPECT_EQ(false, health["lastReload"]["ok"]);
  const auto failing = status(port_);
  EXPECT_EQ(cli::kStatusFailing, failing.exitStatus) << failing.err;

  // An empty array is a valid file, unlike the empty file above: the reload succeeds and now
  // replaces the list, which leaves nobody to text.
  test::WriteFile(file, "[]");
  observer_->ReloadSubscriptions();
  health = healthz();
  EXPECT_EQ(Json::array({"there are no subscriptions: nobody is texted about alerts"}), health["reasons"]);
  EXPECT_EQ(0, health["subscriptions"]);
  EXPECT_EQ(true, health["lastReload"]["ok"]);

  ASSERT_TRUE(storage_.RewriteSubscriptions({KyivSubscription()}));
  observer_->ReloadSubscriptions();
  answer = request("GET", "/healthz");
  // The good reload is enough to clear both earlier reasons, without a restart.
  EXPECT_EQ(200, answer.status) << answer.body;
  EXPECT_EQ(1, Json::parse(answer.body)["subscriptions"]);
}

TEST_F(ServiceHealthTest, FailingWhileSendingIsSuspended) {
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  // The refusal is in the body: the HTTP status is 200 and response_code 203 makes the send fail.
  turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":203,"response_status":"REQUIRED_TOKEN"})"});
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(3));
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({"9"}));
  // With a single provider there is nobody to fail over to, so the first refusal suspends sending.
  startService(R"(SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 30
[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "TURBO"
SMS_API_KEY = "turbo-key"
)");
  ASSERT_TRUE(vclock_.WaitForSleeps(1));
  step();  // t = 1 s: the alert starts, its one provider refuses, sending is suspended for 30 minutes

  const HttpAnswer answer = request("GET", "/healthz");
  EXPECT_EQ(503, answer.status);
  const Json health = Json::parse(answer.body);
  // The clock starts at 12:00:00; one step of 1 s and 30 minutes of suspension give 12:30:01.
  EXPECT_EQ(Json::array({"SMS sending is suspended until 2026-12-15T12:30:01Z: no SMS provider is usable"}),
            health["reasons"]);
  EXPECT_EQ(true, health["smsSendingSuspended"]);
  EXPECT_EQ("2026-12-15T12:30:01Z", health["smsSendingSuspendedUntil"]);
  // The mark holds the gateway's own status text, and the balance read at start-up stays beside
  // it.
  EXPECT_EQ(Json::array({{{"name", "turbosms"}, {"priority", 1}, {"marked", true}, {"mark", "REQUIRED_TOKEN"}, {"balance", 500.0}}}),
            health["providers"]);
  const auto values = samples(exposition());
  EXPECT_EQ(1.0, values.at("kelvaro_sms_sending_suspended"));
  EXPECT_EQ(1.0, values.at("kelvaro_sms_suspensions_total"));

  const auto result = status(port_);
  EXPECT_EQ(cli::kStatusFailing, result.exitStatus) << result.err;
  EXPECT_EQ(
      "kelvaro is NOT watching alerts:\n"
      "  - SMS sending is suspended until 2026-12-15T12:30:01Z: no SMS provider is usable\n"
      "last successful status poll: 0.0 s ago (bound 15 s)\n"
      "head SMS provider: turbosms, balance 500, set aside: REQUIRED_TOKEN\n"
      "SMS sending: suspended until 2026-12-15T12:30:01Z\n"
      "subscribed regions under alert: 1\n"
      "  Київська область(9): UNKNOWN\n",
      result.out);
}

// Through the service: an alert starts (TurboSMS refuses, SMSClub takes it), ends (SMSClub), the
// status endpoint fails once, then a poll finds nothing new. Operators are told by push.
class ServiceMetricsTest : public ServiceHealthTest {
 protected:
  // Five steps make four polls. They run at t = 1, 2 and 3 s, the third fails, the fourth step
  // ends the 10 s wait after it without a poll, and the fifth polls at t = 14 s. The replies have
  // to be scripted before startService(), because the observer begins its requests at once.
  void runFailoverSequence() {
    ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
    gatewaysWork();
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":203,"response_status":"REQUIRED_TOKEN"})"});
    push_.Reply("POST", "/ops", {200, R"({"id":"n1","time":1,"expires":2,"event":"message","topic":"ops"})"});
    alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
    // The alert list is fetched when the counter changes: 1 and 2 are new, so two lists are
    // scripted. The last poll finds 2 again and fetches nothing.
    alerts_.ReplySequence("GET", "/api/v3/alerts/status",
                          {StatusReply(1), StatusReply(2), {500, "down"}, StatusReply(2)});
    alerts_.ReplySequence("GET", "/api/v3/alerts", {AlertListReply({"9"}), AlertListReply({})});
    startService("NOTIFICATION_METHODS = [\"push\"]\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\n" + std::string(test::kTwoProviders));
    ASSERT_TRUE(vclock_.WaitForSleeps(1));
    for (int i = 0; i < 5; ++i) step();  // four polls and the wait after the failed one
    ASSERT_EQ(4u, alerts_.Count("GET", "/api/v3/alerts/status"));
    // Pushes are sent by another task, so the push counts are settled only after this wait.
    noticesSent();  // they go out from their own task
  }
};

TEST_F(ServiceMetricsTest, CountsMoveAsSmsGoOutAndFailOver) {
  runFailoverSequence();
  const HttpAnswer answer = request("GET", "/metrics");
  ASSERT_EQ(200, answer.status);
  const auto values = samples(answer.body);

  // The request counts add up from the sequence. Alert service: 1 region request at start-up + 4
  // status polls + 2 lists = 7. TurboSMS: 1 balance check + 1 refused send = 2. SMSClub: 2 balance
  // checks + 2 sends = 4. Series that were never used, such as etcd, must still be present with 0.
  const std::map<std::string, double> expected = {
      {"kelvaro_status_polls_total{result=\"ok\"}", 3},
      {"kelvaro_status_polls_total{result=\"failed\"}", 1},
      {"kelvaro_alert_list_fetches_total{result=\"ok\"}", 2},
      {"kelvaro_alert_list_fetches_total{result=\"failed\"}", 0},
      {"kelvaro_alerts_started_total", 1},
      {"kelvaro_alerts_ended_total", 1},
      {"kelvaro_sms_sends_total{provider=\"turbosms\",result=\"ok\"}", 0},
      {"kelvaro_sms_sends_total{provider=\"turbosms\",result=\"failed\"}", 1},
      {"kelvaro_sms_sends_total{provider=\"smsclub\",result=\"ok\"}", 2},
      {"kelvaro_sms_sends_total{provider=\"smsclub\",result=\"failed\"}", 0},
      {"kelvaro_balance_checks_total{provider=\"turbosms\",result=\"ok\"}", 1},
      {"kelvaro_balance_checks_total{provider=\"turbosms\",result=\"failed\"}", 0},
      {"kelvaro_balance_checks_total{provider=\"smsclub\",result=\"ok\"}", 2},
      {"kelvaro_balance_checks_total{provider=\"smsclub\",result=\"failed\"}", 0},
      {"kelvaro_provider_balance{provider=\"turbosms\"}", 500},
      {"kelvaro_provider_balance{provider=\"smsclub\"}", 500},
      {"kelvaro_provider_shifts_total", 1},
      {"kelvaro_sms_suspensions_total", 0},
      {"kelvaro_sms_sending_suspended", 0},
      {"kelvaro_notices_total{channel=\"email\",result=\"ok\"}", 0},
      {"kelvaro_notices_total{channel=\"email\",result=\"failed\"}", 0},
      {"kelvaro_notices_total{channel=\"push\",result=\"ok\"}", 2},
      {"kelvaro_notices_total{channel=\"push\",result=\"failed\"}", 0},
      {"kelvaro_notices_thinned_total", 0},
      {"kelvaro_subscription_reloads_total{result=\"ok\"}", 0},
      {"kelvaro_subscription_reloads_total{result=\"failed\"}", 0},
      // The last success was the fourth poll, after 1 + 1 + 1 + 10 + 1 s of waits.
      {"kelvaro_last_successful_poll_timestamp_seconds", 1797336000 + 14},
      {"kelvaro_alert_to_sms_seconds_count", 2},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"alert\"}", 7},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"turbosms\"}", 2},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"smsclub\"}", 4},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"push\"}", 2},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"smtp\"}", 0},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"tracker\"}", 0},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"health\"}", 0},
      {"kelvaro_outbound_request_duration_seconds_count{peer=\"etcd\"}", 0},
  };
  for (const auto& [sample, value] : expected) {
    SCOPED_TRACE(sample);
    // at() would throw on a missing name, so presence is asserted first and the whole exposition
    // shown.
    ASSERT_TRUE(values.contains(sample)) << answer.body;
    EXPECT_EQ(value, values.at(sample));
  }
  // Histogram buckets are cumulative and end in +Inf with the count.
  EXPECT_EQ(2, values.at("kelvaro_alert_to_sms_seconds_bucket{le=\"+Inf\"}"));
  EXPECT_EQ(7, values.at("kelvaro_outbound_request_duration_seconds_bucket{peer=\"alert\",le=\"+Inf\"}"));

  const Json health = healthz();
  EXPECT_EQ("smsclub", health["providers"][0]["name"]);
  EXPECT_EQ("turbosms", health["providers"][1]["name"]);
  EXPECT_EQ(false, health["providers"][1]["marked"]);  // marks go after a successful send
}

// Needs promtool (Debian package prometheus). Skipped without it, unless KELVARO_REQUIRE_PROMTOOL is
// set, as the CI line that installs it sets it.
TEST_F(ServiceMetricsTest, ExpositionPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    if (std::getenv("KELVARO_REQUIRE_PROMTOOL") != nullptr) FAIL() << "promtool is not installed";
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh prometheus)";
  }
  runFailoverSequence();
  const std::string body = exposition();
  const auto file = dir_.Path() / "metrics.txt";
  test::WriteFile(file, body);
  const auto report = dir_.Path() / "promtool.txt";
  // promtool reads the metrics from standard input; both of its output streams go to the report
  // file, so the last check catches its messages whichever stream they use.
  const std::string command = "promtool check metrics < '" + file.string() + "' > '" + report.string() + "' 2>&1";
  const int rc = std::system(command.c_str());
  // WEXITSTATUS has a meaning only after a normal exit.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(0, WEXITSTATUS(rc)) << test::ReadFile(report) << "\n" << body;
  // A lint remark fails the test too, even where the exit status is 0.
  EXPECT_EQ("", test::ReadFile(report));
}

TEST_F(ServiceHealthTest, ManyClientsAtOnceAreAnsweredWhileTheObserverPolls) {
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(5));
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({}));
  startService(test::kTwoProviders);
  ASSERT_TRUE(vclock_.WaitForSleeps(1));
  // One good poll first, so that /healthz answers 200; the clients count nothing else as an
  // answer.
  step();

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 12; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 15; ++i) {
        // c + i alternates each client between the two paths, and neighbouring clients start on
        // different ones: client 0 begins with /healthz, client 1 with /metrics.
        const auto reply = test::AskLocal(port_, (c + i) % 2 == 0 ? "/healthz" : "/metrics");
        if (reply && reply->status == 200) ++answered;
      }
    });
  }
  // The observer goes on polling meanwhile.
  for (int i = 0; i < 5; ++i) step();
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(12 * 15, answered.load());
  // One step before the clients and five during them make six polls: the load held none of them
  // back.
  EXPECT_EQ(6u, alerts_.Count("GET", "/api/v3/alerts/status"));
}

TEST(StatusCommand, ExitsWith2WhenNoServiceAnswers) {
  test::TempDir dir;
  const int port = test::FreePort();  // nothing listens there
  test::WriteFile(dir.Path() / "settings.toml", "PORT = " + std::to_string(port) + "\n");
  const auto result = test::RunInProcess({"status"}, dir.Path());
  EXPECT_EQ(cli::kStatusNoService, result.exitStatus);
  // Only the beginning is compared, because the rest is the text of the connection error.
  EXPECT_TRUE(result.out.starts_with("no kelvaro service answers at http://127.0.0.1:" + std::to_string(port) +
                                     "/healthz: GET \"http://127.0.0.1:" + std::to_string(port) + "/healthz\": "))
      << result.out;

  // With PORT = 0 there is no address to ask, and the message differs from that of a refused
  // connection, though the exit status is the same.
  test::WriteFile(dir.Path() / "settings.toml", "PORT = 0\n");
  const auto unknown = test::RunInProcess({"status"}, dir.Path());
  EXPECT_EQ(cli::kStatusNoService, unknown.exitStatus);
  EXPECT_EQ("no kelvaro service to ask: PORT is 0 in the settings, so the service's port is not known\n", unknown.out);
}

TEST(StatusCommand, WhatTheServiceReportsCannotStartALine) {
  // A provider's mark and a reason hold a gateway's text as it came, forged line included.
  test::FakeHttpServer service;
  // Two characters, a backslash and an n, which the JSON decoder in the status command turns into
  // a real line feed.
  const std::string forged = "\\n" + std::string(test::kForgedLine);  // a line feed, as JSON writes it
  // A 503 is still read as a health report; the fields this one leaves out, such as
  // pollAgeBoundSeconds, show in the output as a missing bound.
  service.Reply("GET", "/healthz",
                {503, R"({"status":"failing","reasons":["SMS provider turbosms failed: LOW)" + forged +
                          R"("],"providers":[{"name":"turbosms","mark":"LOW)" + forged + R"(","balance":5}]})"});
  test::TempDir dir;
  test::WriteFile(dir.Path() / "settings.toml", "PORT = " + std::to_string(service.Port()) + "\n");
  const auto result = test::RunInProcess({"status"}, dir.Path());
  EXPECT_EQ(cli::kStatusFailing, result.exitStatus) << result.out;
  // The decoded line feed has to be printed as the two characters \n again, so the forged text
  // stays within its line.
  const std::string shown = "LOW\\n" + std::string(test::kForgedLine);
  EXPECT_EQ("kelvaro is NOT watching alerts:\n"
            "  - SMS provider turbosms failed: " + shown + "\n"
            "last successful status poll: none yet\n"
            "head SMS provider: turbosms, balance 5, set aside: " + shown + "\n"
            "SMS sending: active\n",
            result.out);
  EXPECT_FALSE(test::HoldsForgedLine(result.out));
}

TEST_F(ServiceHealthTest, EndpointThatCannotStartItsTaskIsReportedWhileTheObserverGoesOn) {
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(5));
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({"31"}));
  RefusingTaskStarter refusing;
  // refusing is a local object that the service thread uses, so the thread has to be joined before
  // this test returns.
  serviceTasks_ = &refusing;
  startService(test::kTwoProviders, false);

  ASSERT_TRUE(errSink_.WaitFor("the HTTP endpoint is not serving: cannot start a task: Resource temporarily unavailable"));
  ASSERT_TRUE(vclock_.WaitForSleeps(1));
  step();
  step();
  // The observer polls on: its status requests reached the alert service.
  size_t statusPolls = 0;
  for (const auto& r : alerts_.Requests()) statusPolls += r.path == "/api/v3/alerts/status" ? 1 : 0;
  EXPECT_LE(1u, statusPolls);
  EXPECT_FALSE(accepts("127.0.0.1", port_));

  // Stopped by hand so that the error text is complete when it is checked; the destructor then
  // finds no joinable thread.
  shutdown_.RequestStop();
  service_.join();
  EXPECT_NE(std::string::npos, errText().find("server shutting down gracefully...")) << errText();
}

TEST_F(ServiceHealthTest, StatusAsksTheListenAddressWithoutProxyOrRedirect) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(storage_.SaveSubscription(KyivSubscription()));
  gatewaysWork();
  alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts_.Reply("GET", "/api/v3/alerts/status", StatusReply(41));
  alerts_.Reply("GET", "/api/v3/alerts", AlertListReply({"9"}));
  const std::string listenOn = "HTTP_LISTEN_ADDRESS = \"::1\"\n";
  // The fixture's own wait asks the default address, where this service does not listen, so the
  // loop below probes ::1 instead, for at most 500 x 20 ms = 10 s.
  startService(std::string(test::kTwoProviders) + listenOn, false);
  for (int i = 0; i < 500 && !accepts("::1", port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(accepts("::1", port_));
  ASSERT_TRUE(vclock_.WaitForSleeps(1));

  // A proxy that is not there: the service on this machine is asked all the same.
  const ProxyEnvironment proxy("http://127.0.0.1:9");
  // No step has been made, so there was no status poll yet and the report is a failing one.
  // kStatusFailing rather than kStatusNoService is what proves that the service was reached past
  // the dead proxy.
  const auto result = status(port_, listenOn);
  EXPECT_EQ(cli::kStatusFailing, result.exitStatus) << result.out << result.err;
  EXPECT_TRUE(result.out.starts_with("kelvaro is NOT watching alerts:\n  - no status poll")) << result.out;

  // Something else on the port that sends the client elsewhere is not the service.
  test::FakeHttpServer elsewhere;
  elsewhere.Reply("GET", "/healthz", {301, "", "text/plain", {}, {{"Location", alerts_.BaseUrl() + "/healthz"}}});
  // The target of the redirect would report ok. If the client followed it, status would not end
  // with kStatusNoService, so the exit status below shows that it does not.
  alerts_.Reply("GET", "/healthz", {200, R"({"status":"ok"})"});
  const auto redirected = status(elsewhere.Port(), "HTTP_LISTEN_ADDRESS = \"127.0.0.1\"\n");
  EXPECT_EQ(cli::kStatusNoService, redirected.exitStatus) << redirected.out;
  EXPECT_EQ("what answers at http://127.0.0.1:" + std::to_string(elsewhere.Port()) +
                "/healthz is not kelvaro's health (HTTP 301 Moved Permanently)\n",
            redirected.out);
}

}  // namespace
}  // namespace kelvaro::server

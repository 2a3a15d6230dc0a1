// The service's HTTP endpoint under floods from one loopback address, through the real `kelvaro
// start`: other clients are still answered, a scraper keeps its connection, the service's memory
// stays bounded, and the log file grows slowly whatever the requests look like.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/alert_replies.h"
#include "support/command_fixture.h"
#include "support/fake_http_server.h"
#include "support/local_http.h"
#include "support/program.h"
#include "support/regions.h"
#include "support/resident_memory.h"
#include "support/tcp_connection.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BackgroundKelvaro;
using test::TempDir;
using test::WriteFile;

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`, with a read limit.
class Socket : public test::TcpConnection {
 public:
  Socket(int port, const char* from, std::chrono::milliseconds readLimit = 2s)
      : TcpConnection(port, "127.0.0.1", from, readLimit) {}
};

// `count` connections held open on their own task, from the loopback addresses `from` in turn; each
// sends `greeting` once and is replaced by a new one after `renewal`, oldest first, so that
// connections keep arriving.
class Flood {
 public:
  Flood(int port, size_t count, std::string greeting, std::chrono::milliseconds renewal,
        std::vector<std::string> from = {"127.0.0.1"})
      : task_([=, this] {
          size_t turn = 0;
          std::deque<std::pair<Clock::time_point, std::unique_ptr<Socket>>> held;
          const auto spacing = std::chrono::duration_cast<Clock::duration>(renewal) / static_cast<long>(count);
          auto next = Clock::now();
          while (!stop_.load()) {
            const auto now = Clock::now();
            if (held.size() < count || held.front().first + renewal <= now) {
              if (held.size() >= count) held.pop_front();
              auto socket = std::make_unique<Socket>(port, from[turn++ % from.size()].c_str());
              if (socket->Connected()) ++opened_;
              if (!greeting.empty()) socket->Send(greeting);
              held.emplace_back(now, std::move(socket));
              // The first round comes at once, then one newcomer every `spacing`.
              if (held.size() < count) continue;
            }
            next += spacing;
            std::this_thread::sleep_until(std::max<Clock::time_point>(next, Clock::now() - spacing));
          }
        }) {}
  ~Flood() {
    stop_ = true;
    task_.join();
  }
  size_t Opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::thread task_;
};

// A healthy service: the alert service answers, one subscription, TurboSMS with a balance.
class EndpointFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    WriteFile(folder_ / "settings.toml",
              "PORT = " + std::to_string(port_) + "\nHTTP_LISTEN_ADDRESS = \"127.0.0.1\"\nALERT_API_BASE_URL = \"" +
                  alerts_.BaseUrl() + "\"\nTURBOSMS_API_BASE_URL = \"" + turbo_.BaseUrl() +
                  "\"\nNOTIFICATION_METHODS = []\n"
                  "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_ORIGINATOR = \"ALERT\"\n"
                  "SMS_API_KEY = \"turbo-key\"\n");
    WriteFile(folder_ / "storage.data", test::kKyivSubscription);
    WriteFile(folder_ / "templates.conf", test::kTwoTemplates);
    alerts_.Reply("GET", "/api/v3/regions", {200, test::SampleRegionsJson()});
    alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
    alerts_.Reply("GET", "/api/v3/alerts", test::AlertListReply({}));
    alerts_.Reply("GET", "/api/v3/alerts/status", test::StatusReply(1));
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});

    service_ = std::make_unique<BackgroundKelvaro>(std::vector<std::string>{"start"}, folder_, log_);
    ASSERT_TRUE(service_->WaitForErr("Waiting for new events...\n"));
    ASSERT_TRUE(test::WaitUntilListening(port_));
    const auto healthy = Clock::now() + 10s;
    while (Clock::now() < healthy) {
      const auto reply = test::AskLocal(port_, "/healthz");
      if (reply && reply->status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    idleKb_ = test::ResidentBytes("VmRSS", service_->Pid()) / 1024;
  }

  void TearDown() override {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(0, service_->Finish().exitStatus);
  }

  // Samples the service's memory until `until`; the highest figure above the idle one, in kB.
  // Meanwhile what the service writes on its standard output and error is read, as a service
  // manager would, so that it never waits for a full pipe.
  long peakAboveIdleKb(Clock::time_point until) {
    long peak = idleKb_;
    while (Clock::now() < until) {
      peak = std::max(peak, test::ResidentBytes("VmRSS", service_->Pid()) / 1024);
      service_->Out();
      std::this_thread::sleep_for(100ms);
    }
    return peak - idleKb_;
  }

  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "etc";
  std::filesystem::path log_ = dir_ / "kelvaro.log";
  int port_ = test::FreePort();
  test::FakeHttpServer alerts_, turbo_;
  std::unique_ptr<BackgroundKelvaro> service_;
  long idleKb_ = 0;
};

TEST_F(EndpointFloodTest, SlowDripFloodFromOneAddressLeavesHealthzToTheOthers) {
  Flood flood(port_, 512, "G", 5s);
  std::this_thread::sleep_for(1s);
  const auto until = Clock::now() + 10s;
  long peakKb = 0;
  std::thread memory([&] { peakKb = peakAboveIdleKb(until); });
  int asked = 0;
  int answered = 0;
  Clock::duration slowest{};
  while (Clock::now() < until) {
    const auto start = Clock::now();
    Socket probe(port_, "127.0.0.2", 1s);
    const bool ok = probe.Connected() && probe.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
                    probe.ReadReply() == 200;
    const auto took = Clock::now() - start;
    ++asked;
    if (ok && took <= 1s) ++answered;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(50ms);
  }
  memory.join();
  std::cout << "[ figure   ] slow-drip flood: " << flood.Opened() << " connections opened, " << answered << " of "
            << asked << " /healthz from 127.0.0.2 answered 200 within 1 s (slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms), RSS +" << peakKb
            << " kB\n";
  EXPECT_GE(flood.Opened(), 800u) << "the flood renewed its connections";
  EXPECT_GE(answered * 100, asked * 99);
  if (test::kResidentMemoryMeansBody) {
    EXPECT_LT(peakKb, 32 * 1024);
  }
}

TEST_F(EndpointFloodTest, KeepAliveScraperKeepsItsConnectionThroughAnIdleFlood) {
  // The scraper's connection comes first; then 600 idle connections from the same address.
  Socket scraper(port_, "127.0.0.1");
  ASSERT_TRUE(scraper.Connected());
  Flood flood(port_, 600, "", 5s);
  std::this_thread::sleep_for(500ms);
  const auto until = Clock::now() + 30s;
  long peakKb = 0;
  std::thread memory([&] { peakKb = peakAboveIdleKb(until); });
  int scraped = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(250ms);
    if (scraper.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") && scraper.ReadReply() == 200) ++scraped;
  }
  memory.join();
  std::cout << "[ figure   ] idle flood: " << flood.Opened() << " connections opened, " << scraped
            << " of 100 scrapes on one kept connection, RSS +" << peakKb << " kB\n";
  EXPECT_EQ(100, scraped);
  if (test::kResidentMemoryMeansBody) {
    EXPECT_LT(peakKb, 32 * 1024);
  }
}

TEST_F(EndpointFloodTest, PipelinedFloodOfLongPathsWritesLittleToTheLogFile) {
  // 8 KiB requests whose decoded path is control bytes, back to back on two connections.
  std::string path = "/";
  while (path.size() + 3 < 8 * 1024 - 64) path += "%01";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += request;
  const auto logBefore = std::filesystem::file_size(log_);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      Socket connection(port_, "127.0.0.1", 5s);
      std::thread reader([&] { connection.Drain(); });
      while (!stop.load() && connection.Send(burst)) sent += 16;
      connection.ShutDown();
      reader.join();
    });
  }
  const auto start = Clock::now();
  const long peakKb = peakAboveIdleKb(start + 8s);
  stop = true;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& t : clients) t.join();
  // The last count of requests not logged comes within a second.
  std::this_thread::sleep_for(1500ms);
  const auto logBytes = std::filesystem::file_size(log_) - logBefore;
  const std::string log = test::ReadFile(log_);
  std::cout << "[ figure   ] pipelined flood: " << sent.load() << " requests sent in " << seconds << " s, "
            << static_cast<double>(logBytes) / seconds / 1000 << " KB/s into the log file (" << test::CountOf(log, " GET /")
            << " echo lines, " << test::CountOf(log, " requests not logged\n") << " counts of the rest), RSS +" << peakKb
            << " kB\n";
  EXPECT_GE(sent.load(), 2000u);
  EXPECT_LE(static_cast<double>(logBytes) / seconds, 100e3);
  EXPECT_NE(std::string::npos, log.find(" requests not logged\n")) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(std::string::npos, log.find("GET /\\x01\\x01")) << "requests are still logged, cut short";
  if (test::kResidentMemoryMeansBody) {
    EXPECT_LT(peakKb, 32 * 1024);
  }
}

TEST_F(EndpointFloodTest, FloodOfHeaderBlocksNeverFinishedFromManyAddressesKeepsMemoryBounded) {
  // Each connection fills most of what one request may hold (a header block just short of its
  // 64 KiB limit) and never ends it; four addresses get past the limit per address.
  std::string greeting = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string header = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  while (greeting.size() + header.size() < 63 * 1024) greeting += header;
  Flood flood(port_, 512, greeting, 5s, {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  const long peakKb = peakAboveIdleKb(Clock::now() + 12s);
  std::cout << "[ figure   ] header-block flood: " << flood.Opened() << " connections opened, RSS +" << peakKb
            << " kB\n";
  EXPECT_GE(flood.Opened(), 512u);
  if (test::kResidentMemoryMeansBody) {
    EXPECT_LT(peakKb, 32 * 1024);
  }
}

}  // namespace
}  // namespace kelvaro

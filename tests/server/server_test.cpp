/*
 * Starts the program as a background process and judges it from outside, by its HTTP replies,
 * standard error, standard output, log file and exit status. The usual course is to write
 * settings.toml into a temporary folder, start the service on a free port, wait until it is up,
 * act, then send SIGTERM and call Finish() to collect the output. Settings have to be in place
 * before the start, and the complete output can be compared only after Finish(). The outside
 * services are either fakes on loopback or a closed port.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/fake_http_server.h"
#include "support/fake_smtp_server.h"
#include "support/local_http.h"
#include "support/program.h"
#include "support/regions.h"
#include "support/tcp_connection.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro {
namespace {

using test::BackgroundKelvaro;
using test::ReadFile;
using test::RunKelvaro;
using test::StripLogPrefixes;
using test::TempDir;
using test::WriteFile;

using Connection = test::TcpConnection;

// The lines of `text` that are echo lines: a method, a space and a path.
std::vector<std::string> echoLines(const std::string& text) {
  // regex_match wants the whole line to fit, so a line that still has its date prefix does not
  // count; text from the log file goes through StripLogPrefixes first.
  static const std::regex echo(R"(^(GET|POST|HEAD) /.*)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, echo)) lines.push_back(line);
  }
  return lines;
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    // The alert service is a closed loopback port: nothing leaves the machine.
    WriteFile(folder_ / "settings.toml",
              "PORT = " + std::to_string(port_) + "\nALERT_API_BASE_URL = \"http://127.0.0.1:9\"\n");
  }

  // Members are built in this order: folder_ and logFile_ are paths inside dir_, so dir_ has to
  // come first.
  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "etc";
  std::filesystem::path logFile_ = dir_ / "kelvaro.log";
  int port_ = test::FreePort();
};

TEST_F(StartTest, ServesVersionAnswersEverythingElseWith404AndEchoesEachRequest) {
  // Content from before the start shows later that the service appends to the log file and does
  // not truncate it.
  WriteFile(logFile_, "line of an earlier run\n");
  BackgroundKelvaro service({"start"}, folder_, logFile_);
  ASSERT_TRUE(service.WaitForErr("Server started at: "));
  ASSERT_TRUE(test::WaitUntilListening(port_));

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string contentType;
    std::string location;
    std::string echo;  // empty: none
  };
  const std::string version = "{\"version\":\"1.8.0\"}";
  const std::string json = "application/json; charset=utf-8";
  // The redirect is the odd case: /version/ gets a 301 with no echo and no content type, while an
  // unknown path or method gets a 404 and is echoed. The query is dropped from the echo, so
  // /version?x=1 appears as GET /version.
  const Case cases[] = {
      {"GET", "/version", 200, version, json, "", "GET /version"},
      {"GET", "/version?x=1", 200, version, json, "", "GET /version"},
      {"GET", "/version/", 301, "", "", "/version", ""},
      {"GET", "/", 404, "404 page not found", "text/plain", "", "GET /"},
      {"POST", "/version", 404, "404 page not found", "text/plain", "", "POST /version"},
      {"HEAD", "/version", 404, "", "text/plain", "", "HEAD /version"},
      // The path is decoded; a line feed in it cannot start a line of its own.
      {"GET", "/a%20b%0Aforged", 404, "404 page not found", "text/plain", "", "GET /a b\\nforged"},
  };
  std::vector<std::string> echoes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto reply = test::AskLocal(port_, c.target, c.method);
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.status, reply->status);
    EXPECT_EQ(c.body, reply->body);
    EXPECT_EQ(c.contentType, test::HeaderOf(*reply, "Content-Type"));
    EXPECT_EQ(c.location, test::HeaderOf(*reply, "Location"));
    if (!c.echo.empty()) echoes.push_back(c.echo);
  }

  service.Signal(SIGTERM);
  const auto result = service.Finish();
  EXPECT_EQ(0, result.exitStatus);
  // Requests were sent one after another, so the echo lines must match in order as well as in
  // number.
  EXPECT_EQ(echoes, echoLines(result.err));
  EXPECT_NE(std::string::npos, result.err.find("server shutting down gracefully...\n")) << result.err;
  EXPECT_TRUE(std::regex_search(result.err, std::regex("(^|\n)Server started at: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d port: " +
                                                       std::to_string(port_) + "\n")))
      << result.err;

  // The log file: the earlier content kept, then this run's lines, each with the date prefix.
  const std::string log = ReadFile(logFile_);
  ASSERT_TRUE(log.starts_with("line of an earlier run\n")) << log;
  const std::string thisRun = log.substr(std::string("line of an earlier run\n").size());
  // The pattern has to cover the whole text, so one line without a date prefix, or a last line
  // without a line feed, fails it.
  EXPECT_TRUE(std::regex_match(thisRun, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)*)"))) << thisRun;
  EXPECT_EQ(echoes, echoLines(StripLogPrefixes(thisRun)));
  EXPECT_NE(std::string::npos, thisRun.find(" Server started at: ")) << thisRun;
  EXPECT_TRUE(StripLogPrefixes(thisRun).ends_with("server shutting down gracefully...\nserver closed under request\n"))
      << thisRun;

  // The request log on standard output: one line per request after its reply, the redirect left out.
  EXPECT_EQ(std::size(cases) - 1, test::CountOf(result.out, "\n")) << result.out;
  // Unlike the echo, the request log keeps the query string.
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| [0-9.]+(µs|ms|s) \| 127\.0\.0\.1 \| GET "/version\?x=1"\n)")))
      << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("/version/")) << result.out;
  EXPECT_EQ(1u, test::CountOf(result.out, "| HEAD \"/version\"\n")) << result.out;
}

TEST_F(StartTest, LogFileThatCannotBeOpenedEndsTheCommandWithStatus1) {
  std::filesystem::create_directories(dir_ / "a-folder");
  struct Case {
    std::filesystem::path logFile;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ / "missing" / "kelvaro.log", "No such file or directory"},
      {dir_ / "a-folder", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logFile);
    const auto result = RunKelvaro({"start"}, folder_, "", c.logFile);
    EXPECT_EQ(1, result.exitStatus);
    EXPECT_EQ("error opening file: open " + c.logFile.string() + ": " + c.reason + "\n", StripLogPrefixes(result.err));
    // Stripping must change the text; if both were equal, the message would have been printed
    // without a date prefix.
    EXPECT_NE(result.err, StripLogPrefixes(result.err)) << "a line of the process log";
    EXPECT_EQ("", result.out);
  }
  // The failed open must not create the missing parent folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(StartTest, NoticesLeftAtStopAreNamedAndThePushDoesNotWaitForAHungSmtpServer) {
  // The alert service fails twice, with two texts: two operator notices. The SMTP server takes the
  // connection and never answers.
  test::FakeHttpServer alerts, push;
  test::FakeSmtpServer smtp({.silent = true});
  alerts.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
  alerts.ReplySequence("GET", "/api/v3/alerts/status", {{500, "first failure"}, {500, "second failure"}});
  push.Reply("POST", "/ops", {200, R"({"id":"1"})"});
  // Replaces the settings from SetUp. One second for both the poll interval and the wait after an
  // error brings the two failures close together.
  WriteFile(folder_ / "settings.toml",
            "PORT = " + std::to_string(port_) + "\nALERT_API_BASE_URL = \"" + alerts.BaseUrl() +
                "\"\nALERT_POLLING_FREQUENCY_SECONDS = 1\nALERT_TIMEOUT_AFTER_ERROR_SECONDS = 1\n"
                "NOTIFICATION_METHODS = [\"email\", \"push\"]\nPUSH_NOTIFICATION_BASE_URL = \"" + push.BaseUrl() +
                "/\"\nPUSH_NOTIFICATION_CHANNEL = \"ops\"\nSMTP_HOST = \"localhost\"\nSMTP_PORT = " +
                std::to_string(smtp.Port()) + "\nSMTP_USERNAME = \"kelvaro@example.org\"\n"
                "SMTP_RECEIVERS = [\"ops@example.org\"]\n");
  // Without a stored subscription the observer would end at start-up and never poll.
  ASSERT_TRUE(storage::Storage(folder_).SaveSubscription(test::KyivSubscription()));

  BackgroundKelvaro service({"start"}, folder_, logFile_);
  // A push body holds the alert service's error text, which tells the second notice from the
  // first.
  const auto pushedSecond = [&] {
    for (const auto& request : push.Requests()) {
      if (request.body.find("second failure") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && !pushedSecond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pushedSecond()) << service.Err();
  service.Signal(SIGTERM);
  const auto result = service.Finish();
  EXPECT_EQ(0, result.exitStatus);
  const std::string log = StripLogPrefixes(ReadFile(logFile_));
  // Both notices were pushed, yet the email part of each was still open at the stop, so two lines
  // name them.
  EXPECT_EQ(2u, test::CountOf(log, "\nOperator notice abandoned at stop - Kelvaro - Air Alert API failure\n")) << log;
  // find() gives the first position, so this says that no abandoned notice is named before the
  // shutdown line.
  EXPECT_LT(log.find("server shutting down gracefully..."), log.find("Operator notice abandoned at stop")) << log;
  // The first email still holds the connection; the second never got as far as opening one.
  EXPECT_EQ(1, smtp.Connections());
}

TEST_F(StartTest, SecondServiceOnATakenPortRunsOnWithoutTheEndpoint) {
  BackgroundKelvaro first({"start"}, folder_, logFile_);
  ASSERT_TRUE(first.WaitForErr("Server started at: "));
  ASSERT_TRUE(test::WaitUntilListening(port_));

  // Another configuration (one configuration runs one service) with the same port.
  const auto otherFolder = dir_ / "other-etc";
  std::filesystem::create_directories(otherFolder);
  std::filesystem::copy_file(folder_ / "settings.toml", otherFolder / "settings.toml");
  BackgroundKelvaro second({"start"}, otherFolder, dir_ / "second.log");
  ASSERT_TRUE(second.WaitForErr("server closed unexpectedly: \n"));
  // Every request goes to the first service; the second never shares the port.
  for (int i = 0; i < 5; ++i) {
    const auto reply = test::AskLocal(port_, "/version");
    ASSERT_TRUE(reply);
    EXPECT_EQ(200, reply->status);
  }

  second.Signal(SIGTERM);
  const auto secondResult = second.Finish();
  EXPECT_EQ(0, secondResult.exitStatus) << "it was still running";
  EXPECT_NE(std::string::npos,
            secondResult.err.find("server closed unexpectedly: \nlisten tcp [::]:" + std::to_string(port_) +
                                  ": Address already in use\n"))
      << secondResult.err;
  EXPECT_NE(std::string::npos, secondResult.err.find("server shutting down gracefully...\n"));
  // That line marks the end of an endpoint that had been serving, as in the first test; this one
  // never listened.
  EXPECT_EQ(std::string::npos, secondResult.err.find("server closed under request"));
  EXPECT_TRUE(echoLines(secondResult.err).empty()) << secondResult.err;
  EXPECT_NE(std::string::npos, ReadFile(dir_ / "second.log").find(" server closed unexpectedly: \n"));

  first.Signal(SIGTERM);
  const auto firstResult = first.Finish();
  EXPECT_EQ(0, firstResult.exitStatus);
  EXPECT_EQ(5u, echoLines(firstResult.err).size()) << firstResult.err;
}

TEST_F(StartTest, ListensOnTheConfiguredAddressOnlyAndRefusesLargeBodies) {
  // 127.0.0.2 is this machine too: the endpoint bound there does not answer on 127.0.0.1.
  WriteFile(folder_ / "settings.toml", "PORT = " + std::to_string(port_) +
                                           "\nHTTP_LISTEN_ADDRESS = \"127.0.0.2\"\n"
                                           "ALERT_API_BASE_URL = \"http://127.0.0.1:9\"\n");
  BackgroundKelvaro service({"start"}, folder_, logFile_);
  ASSERT_TRUE(service.WaitForErr("Server started at: "));
  ASSERT_TRUE(test::WaitUntilListening(port_, "127.0.0.2"));
  EXPECT_FALSE(Connection(port_, "127.0.0.1").Connected());

  // A body of 1 MiB is refused without being taken in; one of 64 KiB is still read (and finds no route).
  struct Case {
    size_t bodySize;
    std::string status;
  };
  // 1024 * 1024 = 1048576 bytes is over the limit and gets 413; 64 * 1024 = 65536 bytes is
  // accepted, and POST /version then ends in 404 because the path is served for GET.
  for (const Case& c : {Case{1024 * 1024, "HTTP/1.1 413 "}, Case{64 * 1024, "HTTP/1.1 404 "}}) {
    SCOPED_TRACE(c.bodySize);
    Connection connection(port_, "127.0.0.2");
    ASSERT_TRUE(connection.Connected());
    // The body is written on its own thread because the server may reply before it has read it
    // all. A single thread could block in Send on full socket buffers while the reply waits
    // unread.
    std::thread writer([&connection, size = c.bodySize] {
      connection.Send("POST /version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(size) + "\r\n\r\n");
      connection.Send(std::string(size, 'x'));
    });
    const std::string reply = connection.ReadAll();
    // The thread uses connection by reference, so it must end before the connection goes out of
    // scope.
    writer.join();
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
  }

  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.Finish().exitStatus);
}

TEST_F(StartTest, JunkHalfSentAndManyConcurrentRequestsAreAnsweredOrRefusedCleanly) {
  BackgroundKelvaro service({"start"}, folder_, logFile_);
  ASSERT_TRUE(service.WaitForErr("Server started at: "));
  ASSERT_TRUE(test::WaitUntilListening(port_));

  const std::string junk[] = {
      "",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "BLAH\r\n\r\n",
      "GET\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
  };
  for (const std::string& bytes : junk) {
    SCOPED_TRACE(bytes.substr(0, 20));
    Connection connection(port_);
    ASSERT_TRUE(connection.Connected());
    connection.Send(bytes);
    // Closing the sending half tells the server that no more input comes, while the reply can
    // still be read.
    connection.CloseWrite();
    const std::string reply = connection.ReadAll();
    // Dropping the connection without a word is allowed; any reply must be a client error.
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 4")) << reply.substr(0, 200);
  }

  // A request that never ends holds one connection; the others are served meanwhile.
  Connection halfSent(port_);
  // The header line is left open and no blank line follows, so the request stays incomplete. The
  // object lives to the end of the test, which keeps the connection open through the shutdown.
  halfSent.Send("GET /version HTTP/1.1\r\nHost: localhost\r\nX-Never: ");

  // Within the request log's 50 lines a second, so that each is echoed.
  constexpr int kClients = 40;
  // Raised from many client threads at once, hence atomic; it is read after all of them are
  // joined.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Connection connection(port_);
      if (!connection.Connected()) return;
      connection.Send("GET /version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      const std::string reply = connection.ReadAll();
      if (reply.starts_with("HTTP/1.1 200") && reply.ends_with("{\"version\":\"1.8.0\"}")) ++answered;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(kClients, answered.load());

  // Stopping does not wait for the request that never ends longer than the grace period.
  service.Signal(SIGTERM);
  const auto result = service.Finish();
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_NE(std::string::npos, result.err.find("server shutting down gracefully...\n"));
  // Exactly the 40 complete requests are echoed; the half-sent one to the same path adds no line.
  EXPECT_EQ(static_cast<size_t>(kClients), test::CountOf(result.err, "\nGET /version\n"));
}

TEST_F(StartTest, IdleAndSlowClientsDoNotKeepAnotherFromTheEndpoint) {
  BackgroundKelvaro service({"start"}, folder_, logFile_);
  ASSERT_TRUE(service.WaitForErr("Server started at: "));
  ASSERT_TRUE(test::WaitUntilListening(port_));

  // One client holds 200 connections that send nothing and 20 that send a request a byte at a time.
  std::vector<std::unique_ptr<Connection>> idle;
  // Held by pointer so that the connections stay open until clear() below; together with the slow
  // ones that makes 220.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  std::vector<std::unique_ptr<Connection>> drips;
  for (int i = 0; i < 20; ++i) {
    drips.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(drips.back()->Connected()) << i;
    drips.back()->Send("GET /version HTTP/1.1\r\nHost: localhost\r\nX-Drip: ");
  }
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    // Each round adds one byte to the unfinished X-Drip header of each connection, about ten bytes
    // a second, so these clients are never silent for long yet never done.
    while (dripping) {
      for (const auto& drip : drips) drip->Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Another client is answered at once meanwhile.
  for (const std::string path : {"/version", "/healthz"}) {
    SCOPED_TRACE(path);
    // Taken before connecting, so time spent waiting to be accepted counts too.
    const auto started = std::chrono::steady_clock::now();
    Connection other(port_);
    ASSERT_TRUE(other.Connected());
    other.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string reply = other.ReadAll();
    const auto took = std::chrono::steady_clock::now() - started;
    // With the alert service on a closed port /healthz may report 503; either status proves that
    // the endpoint answered.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") || reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 200);
    EXPECT_LT(took, std::chrono::seconds(5));
    std::cout << "[ figure   ] " << path << " with 200 idle and 20 slow connections open: "
              << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
  }
  // The order matters: the dripper walks drips, so it must have ended before the vector is
  // cleared.
  dripping = false;
  dripper.join();
  drips.clear();
  idle.clear();

  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.Finish().exitStatus);
}

}  // namespace
}  // namespace kelvaro

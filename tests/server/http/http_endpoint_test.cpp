/*
 * Runs a real HTTP endpoint on a loopback port and talks to it over sockets, mostly in raw bytes,
 * to pin down how it treats crashing handlers, oversized or ambiguous requests, slow clients and
 * too many connections. The fixture owns the endpoint and the sinks and tracker it reports to.
 * serve() adds a route, listens, and runs the endpoint on a thread of its own, leaving a closer
 * for TearDown. Server and client share one process, so a test can read the server's memory use
 * from /proc/self.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_error_tracker.h"
#include "server/http/http_endpoint.h"
#include "server/http/route_version.h"
#include "support/local_http.h"
#include "support/tcp_connection.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/waiting_sink.h"

namespace kelvaro::server::http {
namespace {

using namespace std::chrono_literals;

using Connection = test::TcpConnection;

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
long memoryKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a key from matching a longer name that starts the same way. stol skips the
    // blanks before the number and stops at the unit, so "VmRSS:    5120 kB" gives 5120.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak (VmHWM) again from the present size; false where the system does not allow it.
bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The stream buffers what is written, so a refusal by the system shows in its state only after
  // the flush. Without it the function could return true for a reset that did not happen.
  out.flush();
  return static_cast<bool>(out);
}

class EndpointTest : public ::testing::Test {
 protected:
  // The order of these members matters: the log, the console and the endpoint are each built from
  // members above them, and destruction runs the other way, so the endpoint goes before the sinks
  // it was given.
  test::WaitingSink consoleOutput_;
  test::WaitingSink logOutput_;
  test::WaitingSink requestLog_;
  ProcessLog log_{logOutput_};
  std::istringstream input_;
  cli_utils::Console console_{consoleOutput_, log_, input_};
  test::RecordingErrorTracker tracker_;
  HttpEndpoint endpoint_{EndpointDeps{console_, log_, requestLog_, tracker_}};

  // Serves `endpoint` with GET /version on a port of 127.0.0.1 until the test ends.
  int serve(HttpEndpoint& endpoint) {
    endpoint.Get("/version", VersionRoute);
    // Port 0 lets the system pick a free port, which Listen returns; tests running side by side do
    // not collide. On failure serve() gives 0, which is no usable port, and the callers assert
    // against it.
    const auto port = endpoint.Listen("127.0.0.1", 0);
    EXPECT_TRUE(port) << port.error().Message();
    if (!port) return 0;
    // The thread and the closer hold a reference to the endpoint, so it must stay alive and in
    // place until TearDown has joined the thread.
    serving_.emplace_back([&endpoint] { EXPECT_TRUE(endpoint.Serve()); });
    closers_.push_back([&endpoint] { EXPECT_TRUE(endpoint.Close(2s)); });
    return *port;
  }
  // A further endpoint with `limits`, served like endpoint_; it lives as long as the test.
  int serveAnother(const EndpointLimits& limits) {
    // Held by pointer, so a growing vector moves the pointers and not the endpoints that running
    // threads refer to.
    others_.push_back(std::make_unique<HttpEndpoint>(EndpointDeps{console_, log_, requestLog_, tracker_}, limits));
    return serve(*others_.back());
  }
  void TearDown() override {
    // All endpoints are closed before any thread is joined, because Serve returns only after
    // Close; joining first would wait forever.
    for (auto& close : closers_) close();
    for (auto& task : serving_) task.join();
  }

  std::vector<std::unique_ptr<HttpEndpoint>> others_;
  std::vector<std::function<void()>> closers_;
  std::vector<std::thread> serving_;
};

TEST_F(EndpointTest, HandlerCrashIsReportedWithoutWaitingAndTheRequestEndsWithWhatWasSet) {
  endpoint_.Get("/version", VersionRoute);
  // Throws before setting anything, so the client gets the reply's initial state: status 200 and
  // an empty body. The next handler throws after filling in its reply, and the client receives
  // what was set up to then.
  endpoint_.Get("/crash", [](RouteReply&) { throw std::runtime_error("boom"); });
  endpoint_.Get("/crash-after-status", [](RouteReply& reply) {
    reply.status = 503;
    reply.contentType = "text/plain";
    reply.body = "partial";
    throw std::runtime_error("late boom");
  });
  const auto port = endpoint_.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  // Starts as a failure, so the check at the end passes only if Serve really returned success. The
  // serving thread writes it, so it is read only after the join.
  Result<void> served = Fail("not served");
  std::thread serving([&] { served = endpoint_.Serve(); });

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // /version comes last to show that the endpoint still answers after two handlers have thrown.
  const Case cases[] = {
      {"/crash", 200, ""},
      {"/crash-after-status", 503, "partial"},
      {"/version", 200, "{\"version\":\"1.8.0\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = test::AskLocal(*port, c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.status, reply->status);
    EXPECT_EQ(c.body, reply->body);
  }

  EXPECT_TRUE(endpoint_.Close(2s));
  serving.join();
  EXPECT_TRUE(served) << "closed on request";
  // Read after the close and the join, when the serving task has ended. Each report names the
  // request and the exception's text.
  const std::string console = consoleOutput_.Text();
  EXPECT_NE(std::string::npos, console.find(" handler crashed:\nGET /crash\nboom\n")) << console;
  EXPECT_NE(std::string::npos, console.find(" handler crashed:\nGET /crash-after-status\nlate boom\n")) << console;
  EXPECT_EQ((std::vector<std::string>{"capture boom", "capture late boom"}), tracker_.Events());
  EXPECT_TRUE(requestLog_.WaitFor(" | 503 | ", 1));
  // The two 200 lines belong to /crash and /version: a crashed handler that set no status is
  // logged with the status the client saw.
  EXPECT_TRUE(requestLog_.WaitFor(" | 200 | ", 2));
}

TEST_F(EndpointTest, CloseBeforeTheServingTaskRunsEndsItAtOnce) {
  const auto port = endpoint_.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_TRUE(endpoint_.Close(2s));
  // Runs on the test's own thread, after Close. If the endpoint did not remember the earlier
  // Close, this call would block and the test would hang.
  EXPECT_TRUE(endpoint_.Serve());
}

TEST_F(EndpointTest, PortOutsideTheRangeIsRefused) {
  // One more than 65535, the highest port. Cut down to 16 bits it would become 0, which means any
  // free port, and Listen would succeed on a port nobody asked for.
  const auto port = endpoint_.Listen("127.0.0.1", 65536);
  ASSERT_FALSE(port);
  EXPECT_EQ("listen tcp 127.0.0.1:65536: invalid port", port.error().Message());
}

TEST_F(EndpointTest, OversizedRequestsAreRefusedEarlyWithoutBeingReadWhole) {
  const int port = serve(endpoint_);
  ASSERT_NE(0, port);
  // Tried once up front to decide which figure is usable: the true peak where it can be reset,
  // otherwise the present size.
  const bool peakKnown = resetPeakMemory();

  // Each line has 10 + 100 + 2 = 112 bytes, so the loop stops at 586 lines, or 65632 bytes. No
  // single line is long; it is their sum that has to trigger the 431.
  std::string headerLines;
  while (headerLines.size() < 64 * 1024) headerLines += "X-Filler: " + std::string(100, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string filler;  // sent again and again after the head
    std::string status;
  };
  const Case cases[] = {
      {"request line", "GET /", std::string(64 * 1024, 'a'), "HTTP/1.1 414 "},
      {"header line", "GET /version HTTP/1.1\r\nX-Long: ", std::string(64 * 1024, 'a'), "HTTP/1.1 431 "},
      {"header lines", "GET /version HTTP/1.1\r\n", headerLines, "HTTP/1.1 431 "},
      {"GET body", "GET /version HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n", std::string(64 * 1024, 'x'),
       "HTTP/1.1 413 "},
  };
  // 256 MiB. The client may get rid of at most a quarter of it, 64 MiB, a generous bound because
  // the socket buffers on both sides take in bytes that the server never reads.
  constexpr size_t kOffered = size_t{256} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for every case, so that the peak of an earlier one is not charged to this one.
    if (peakKnown) resetPeakMemory();
    const long before = memoryKb("VmRSS");
    Connection connection(port);
    ASSERT_TRUE(connection.Connected());
    std::atomic<size_t> sent{0};
    // Sends on a thread of its own because the reply arrives while the client is still sending.
    // The loop ends when Send fails on the closed connection, or at the latest when everything on
    // offer is gone.
    std::thread writer([&] {
      if (!connection.Send(c.head)) return;
      while (sent < kOffered && connection.Send(c.filler)) sent += c.filler.size();
    });
    const std::string reply = connection.ReadAll();
    writer.join();
    const long peak = memoryKb(peakKnown ? "VmHWM" : "VmRSS");
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    // The server stopped taking bytes long before the client ran out of them.
    EXPECT_LT(sent.load(), kOffered / 4);
    // Both figures are in kB, so the limit is 32 MiB, far below the 200 MiB that the last case
    // declares as its body.
    EXPECT_LT(peak - before, 32 * 1024) << "kB above the size before";
    std::cout << "[ figure   ] " << c.name << ": " << (sent >> 10) << " KiB sent by the client before the server closed, memory peak +"
              << (peak - before) << " kB (" << (peakKnown ? "VmHWM" : "VmRSS") << ")\n";
  }
}

TEST_F(EndpointTest, BodyWithinTheLimitIsReadAndDiscardedAndTheConnectionServesOn) {
  const int port = serve(endpoint_);
  ASSERT_NE(0, port);
  Connection connection(port);
  ASSERT_TRUE(connection.Connected());
  const std::string body(64 * 1024, 'b');
  // The second request follows the body without a gap. If the endpoint took one byte too few or
  // too many from the 65536, the next request line would be garbled and the second 200 missing.
  // Its "Connection: close" is what lets ReadAll come to an end.
  connection.Send("GET /version HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                  "GET /version?again HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string replies = connection.ReadAll();
  const std::string version = "{\"version\":\"1.8.0\"}";
  EXPECT_EQ(2u, test::CountOf(replies, "HTTP/1.1 200 OK\r\n")) << replies;
  EXPECT_TRUE(replies.ends_with(version)) << replies;
  // The query is no part of the route lookup, as /version still answers, but the request log keeps
  // it.
  EXPECT_TRUE(requestLog_.WaitFor("GET \"/version?again\"", 1));
}

TEST_F(EndpointTest, BodiesWhoseEndIsUnclearAreRefused) {
  const int port = serve(endpoint_);
  ASSERT_NE(0, port);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // Two different lengths leave the end of the body open and give 400; a transfer coding is
  // answered with 501. The same length given twice is unambiguous, so that request gets as far as
  // the routes and ends in 404, as /version is registered for GET only.
  const Case cases[] = {
      {"two lengths", "POST /version HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 "},
      {"a transfer coding", "POST /version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"one length twice",
       "POST /version HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
       "HTTP/1.1 404 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(port);
    ASSERT_TRUE(connection.Connected());
    connection.Send(c.request);
    // Closes the sending side only: the server sees the end of the input, while the reply can
    // still be read.
    connection.CloseWrite();
    const std::string reply = connection.ReadAll();
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
  }
}

TEST_F(EndpointTest, RequestNotCompleteByTheDeadlineAndIdleConnectionsAreClosed) {
  const int port = serveAnother(EndpointLimits{300ms, 300ms, 512});
  ASSERT_NE(0, port);
  struct Case {
    std::string name;
    std::string sent;
    bool drip;           // then one more byte every 50 ms, as long as the server takes them
    std::string reply;   // how the reply starts
  };
  // The slow drip sends a byte every 50 ms, well inside the 300 ms, so a limit that began anew
  // with each byte would never run out; the 408 shows that it covers the request as a whole. A
  // connection that sent nothing, or is idle after a reply, is closed without a 408.
  const Case cases[] = {
      {"incomplete head", "GET /version HTTP/1.1\r\nHost: x\r\n", false, "HTTP/1.1 408 "},
      {"slow drip", "GET /version HTTP/1.1\r\nX-Drip: ", true, "HTTP/1.1 408 "},
      {"incomplete body", "GET /version HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "HTTP/1.1 408 "},
      // Refused at once, not after waiting for a body that never comes.
      {"declared body over the limit", "GET /version HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n", false,
       "HTTP/1.1 413 "},
      {"nothing sent", "", false, ""},
      {"idle after a reply", "GET /version HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    Connection connection(port);
    ASSERT_TRUE(connection.Connected());
    connection.Send(c.sent);
    std::atomic<bool> reading{true};
    std::thread dripper([&] {
      // Without `drip` the thread ends at once. Otherwise it stops when the server closes, when
      // the reader is done or after 5 s, so the join below cannot hang on an endpoint that keeps
      // reading.
      while (c.drip && reading && std::chrono::steady_clock::now() - started < 5s && connection.Send("a")) {
        std::this_thread::sleep_for(50ms);
      }
    });
    const std::string reply = connection.ReadAll();
    reading = false;
    dripper.join();
    // Closed by the server: the client's own read limit is 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply.substr(0, 200);
    // Every string starts with the empty one, so the check above proves nothing for this case and
    // the reply is compared in full.
    if (c.reply.empty()) {
      EXPECT_EQ("", reply);
    }
  }
}

// Held connections are never displaced: past the cap a newcomer waits until a held one ends (here
// at its idle limit), and past the per-address cap that address's newcomers are closed at once
// while other addresses are served.
TEST_F(EndpointTest, ConnectionCapsKeepHeldConnectionsAndShutOutOneAddressOnly) {
  // Four connections in all and two per address, with time limits of 2 s that decide how long a
  // waiting newcomer has to wait.
  const int port = serveAnother(EndpointLimits{2s, 2s, 4, 2});
  ASSERT_NE(0, port);
  struct Case {
    std::string name;
    const char* heldFrom[4];
    const char* newcomerFrom;
    std::string reply;  // how the newcomer's reply starts
    std::chrono::milliseconds waitsAtLeast;
    std::chrono::milliseconds waitsAtMost;
  };
  const Case cases[] = {
      {"every place taken", {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}, "127.0.0.3", "HTTP/1.1 200 ", 1500ms, 5s},
      {"its address's places taken", {"127.0.0.1", "127.0.0.1", nullptr, nullptr}, "127.0.0.1", "", 0ms, 1s},
      {"another address's places taken", {"127.0.0.1", "127.0.0.1", nullptr, nullptr}, "127.0.0.2", "HTTP/1.1 200 ", 0ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Connection>> held;
    for (const char* from : c.heldFrom) {
      if (from == nullptr) continue;
      held.push_back(std::make_unique<Connection>(port, "127.0.0.1", from));
      ASSERT_TRUE(held.back()->Connected());
    }
    // The endpoint has taken them all before the newcomer comes.
    std::this_thread::sleep_for(200ms);
    // The held connections have already been idle for about 200 ms here, so some 1.8 s of their 2
    // s remain. The lower bound of 1500 ms in the first case leaves a margin below that.
    const auto started = std::chrono::steady_clock::now();
    Connection newcomer(port, "127.0.0.1", c.newcomerFrom);
    ASSERT_TRUE(newcomer.Connected());
    newcomer.Send("GET /version HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string reply = newcomer.ReadAll();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply.substr(0, 200);
    if (c.reply.empty()) {
      EXPECT_EQ("", reply);
    }
    EXPECT_GE(waited, c.waitsAtLeast);
    EXPECT_LE(waited, c.waitsAtMost);
    // The held connections end at their idle limit, never for a newcomer.
    for (auto& connection : held) EXPECT_EQ("", connection->ReadAll());
  }
}

}  // namespace
}  // namespace kelvaro::server::http

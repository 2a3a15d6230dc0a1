/*
 * Runs an HTTP endpoint on a loopback port and checks what a real client, the console, the error
 * tracker and the request log see of it. Listen binds and returns the port, then Serve runs until
 * Close ends it, so the test that sends requests serves on a second thread. The fixture's sinks
 * collect the output for the assertions.
 */
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/recording_error_tracker.h"
#include "server/http_endpoint.h"
#include "support/waiting_sink.h"

namespace kelvaro::server {
namespace {

using namespace std::chrono_literals;

class EndpointTest : public ::testing::Test {
 protected:
  test::WaitingSink consoleOutput_;
  test::WaitingSink logOutput_;
  test::WaitingSink requestLog_;
  ProcessLog log_{logOutput_};
  std::istringstream input_;
  cli_utils::Console console_{consoleOutput_, log_, input_};
  test::RecordingErrorTracker tracker_;
  // Built last from the members above, so it is also destroyed first, while its console, logs and
  // tracker still exist.
  HttpEndpoint endpoint_{EndpointDeps{console_, log_, requestLog_, tracker_}};
};

TEST_F(EndpointTest, HandlerCrashIsReportedWithoutWaitingAndTheRequestEndsWithWhatWasSet) {
  endpoint_.Get("/version", VersionRoute);
  endpoint_.Get("/crash", [](RouteReply&) { throw std::runtime_error("boom"); });
  endpoint_.Get("/crash-after-status", [](RouteReply& reply) {
    reply.status = 503;
    reply.contentType = "text/plain";
    reply.body = "partial";
    throw std::runtime_error("late boom");
  });
  // Port 0 lets the system pick a free port; the client must use the number Listen returns.
  const auto port = endpoint_.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Message();
  // Starts as a failure, so the later check passes only if Serve itself returned success.
  Result<void> served = Fail("not served");
  std::thread serving([&] { served = endpoint_.Serve(); });

  httplib::Client client("127.0.0.1", *port);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/crash", 200, ""},
      {"/crash-after-status", 503, "partial"},
      {"/version", 200, "{\"version\":\"1.8.0\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = client.Get(c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.status, reply->status);
    EXPECT_EQ(c.body, reply->body);
  }

  EXPECT_TRUE(endpoint_.Close(2s));
  // The thread writes served, so it must be joined before served is read.
  serving.join();
  EXPECT_TRUE(served) << "closed on request";
  const std::string console = consoleOutput_.Text();
  EXPECT_NE(std::string::npos, console.find(" handler crashed:\nGET /crash\nboom\n")) << console;
  EXPECT_NE(std::string::npos, console.find(" handler crashed:\nGET /crash-after-status\nlate boom\n")) << console;
  EXPECT_EQ((std::vector<std::string>{"capture boom", "capture late boom"}), tracker_.Events());
  EXPECT_TRUE(requestLog_.WaitFor(" | 503 | ", 1));
  // Two lines: /crash, whose handler set nothing before it threw, and /version.
  EXPECT_TRUE(requestLog_.WaitFor(" | 200 | ", 2));
}

TEST_F(EndpointTest, CloseBeforeTheServingTaskRunsEndsItAtOnce) {
  const auto port = endpoint_.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_TRUE(endpoint_.Close(2s));
  EXPECT_TRUE(endpoint_.Serve());
}

// 65536 is one past the highest TCP port, 65535.
TEST_F(EndpointTest, PortOutsideTheRangeIsRefused) {
  const auto port = endpoint_.Listen("127.0.0.1", 65536);
  ASSERT_FALSE(port);
  EXPECT_EQ("listen tcp 127.0.0.1:65536: invalid port", port.error().Message());
}

}  // namespace
}  // namespace kelvaro::server

/*
 * Runs the periodic health check against a local fake HTTP server and a clock that moves only when
 * a test steps it, then compares what reached the console, the log and the error tracker. A test
 * calls start() with settings text, waits until the job sleeps, steps the clock to make one call
 * due, and waits for the effects of that call. stop() comes before the exact comparisons, because
 * calls may still be running until the checker is gone. Sinks, tracker and clock belong to the
 * fixture, so their records add up over a whole test.
 */
#include "server/job_health_checker.h"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/recording_error_tracker.h"
#include "support/step_clock.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/waiting_sink.h"

namespace kelvaro::server {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::FakeHttpServer;
using test::StepClock;
using test::WaitingSink;

class HealthCheckTest : public ::testing::Test {
 protected:
  // Also covers a test that a failed ASSERT ended early; after a test's own stop() the second
  // reset finds an empty optional and does nothing.
  void TearDown() override { stop(); }

  // Returns whether a job was started: false means that the settings turned the check off.
  bool start(const std::string& toml) {
    auto parsed = settings::Settings::Parse(toml, dir_.Path());
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Message());
    settings_ = std::move(*parsed);
    checker_.emplace(HealthCheckDeps{settings_, console_, rest_, tracker_, clock_});
    return checker_->RunNewHealthCheckJob(shutdown_);
  }

  // Ends the job and waits for every call it started.
  void stop() {
    // The stop is requested before the clock opens, so that a task released from its sleep already
    // finds the request instead of going round again.
    shutdown_.RequestStop();
    clock_.Open();
    checker_.reset();
  }

  std::string url() const { return server_.BaseUrl() + "/health"; }

  test::TempDir dir_;
  FakeHttpServer server_;
  WaitingSink consoleOutput_;
  WaitingSink logOutput_;
  ProcessLog log_{logOutput_};
  std::istringstream input_;
  cli_utils::Console console_{consoleOutput_, log_, input_};
  restapi::RestClient rest_{log_};
  test::RecordingErrorTracker tracker_;
  StepClock clock_;
  Shutdown shutdown_;
  settings::Settings settings_;
  // Declared last and so destroyed first, while the members its dependencies were built from still
  // exist.
  std::optional<JobHealthChecker> checker_;
};

TEST_F(HealthCheckTest, EveryFailureIsPrintedAndEachNewTextReportedOnce) {
  // 503 "down", a success, "down" again (printed, not reported: a success does not clear the
  // memory), then 204, which is a failure too; its empty body makes the text name the status.
  server_.ReplySequence("GET", "/health",
                        {CannedReply{503, "down", "text/plain"}, CannedReply{200, "{}"},
                         CannedReply{503, "down", "text/plain"}, CannedReply{204, ""}});
  ASSERT_TRUE(start("HEALTH_CHECK_URL = \"" + url() + "\"\nHEALTH_CHECK_DURATION_SECONDS = 60\n"));

  // Sleeps are counted from the start of the test: the first is the wait before the first call.
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  EXPECT_EQ(0u, server_.Count("GET", "/health")) << "the first call comes one period after the start";
  const std::string down = url() + " failed - down\n";
  const std::string empty = url() + " failed - HTTP 204 No Content\n";
  struct Step {
    size_t downLines;
    size_t emptyLines;
  };
  // Totals after each step, not increments: the success at the second step leaves {1, 0} as it
  // was.
  const Step steps[] = {{1, 0}, {1, 0}, {2, 0}, {2, 1}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock_.Step();
    ASSERT_TRUE(server_.WaitForCount("GET", "/health", i + 1));
    // Waiting for the line before the next step keeps the calls from overlapping and fixes the
    // order of the output. A total already reached cannot reveal a surplus line; the comparison of
    // the full text after stop() does.
    ASSERT_TRUE(consoleOutput_.WaitFor(down, steps[i].downLines));
    ASSERT_TRUE(consoleOutput_.WaitFor(empty, steps[i].emptyLines));
    // After step i the task begins sleep i + 2, for example the second sleep after the first step
    // (i = 0).
    ASSERT_TRUE(clock_.WaitForSleeps(i + 2));
  }
  stop();

  EXPECT_EQ(down + down + empty, consoleOutput_.Text());
  EXPECT_EQ(down + down + empty, test::StripLogPrefixes(logOutput_.Text()));
  // Three printed failures give two captures, as the repeated "down" is left out, and each capture
  // has its own flush.
  const std::vector<std::string> reported = {"capture " + url() + " failed - down", "flush 2000",
                                             "capture " + url() + " failed - HTTP 204 No Content", "flush 2000"};
  EXPECT_EQ(reported, tracker_.Events());
  for (const auto sleep : clock_.Sleeps()) EXPECT_EQ(std::chrono::nanoseconds(60s), sleep);
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(std::vector<std::string>{"no-store"}, requests[0].HeaderValues("Cache-Control"));
}

TEST_F(HealthCheckTest, UserAndPasswordOfTheUrlReachNeitherTheLogNorTheReport) {
  server_.Reply("GET", "/health", {503, "down\n2026/12/16 10:00:00 fake line", "text/plain"});
  // Cuts off the scheme so that the user and password can be put in front of the host.
  const std::string hostAndPath = url().substr(std::string("http://").size());
  ASSERT_TRUE(start("HEALTH_CHECK_URL = \"http://monitor:secret@" + hostAndPath +
                    "\"\nHEALTH_CHECK_DURATION_SECONDS = 60\n"));
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Step();
  // The line break in the body is expected as a backslash and an n, so the peer's text cannot
  // begin a log line of its own.
  const std::string line = "http://***@" + hostAndPath + " failed - down\\n2026/12/16 10:00:00 fake line\n";
  ASSERT_TRUE(consoleOutput_.WaitFor(line, 1)) << consoleOutput_.Text();
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  stop();

  // The call itself carried the credentials.
  ASSERT_EQ(1u, server_.Count("GET", "/health"));
  EXPECT_FALSE(server_.Requests()[0].HeaderValues("Authorization").empty());
  EXPECT_EQ(line, test::StripLogPrefixes(logOutput_.Text()));
  EXPECT_EQ(line, consoleOutput_.Text());
  // The report carries the peer's text as received (its JSON encoding escapes it).
  const std::vector<std::string> reported = {
      "capture http://***@" + hostAndPath + " failed - down\n2026/12/16 10:00:00 fake line", "flush 2000"};
  EXPECT_EQ(reported, tracker_.Events());
  for (const std::string& text : {consoleOutput_.Text(), logOutput_.Text(), tracker_.Events()[0]}) {
    EXPECT_EQ(std::string::npos, text.find("secret"));
  }
}

TEST_F(HealthCheckTest, UrlThatDoesNotParseIsNeitherCalledNorReported) {
  // The bracket is never closed, yet the settings accept the URL and the job starts; the URL fails
  // only when a call is due.
  ASSERT_TRUE(start("HEALTH_CHECK_URL = \"http://[::1\"\nHEALTH_CHECK_DURATION_SECONDS = 5\n"));
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock_.WaitForSleeps(i));
    clock_.Step();
  }
  // The task has come round again, past both calls; stopping waits for the calls themselves.
  ASSERT_TRUE(clock_.WaitForSleeps(3));
  stop();
  EXPECT_EQ("", consoleOutput_.Text());
  EXPECT_EQ("", logOutput_.Text());
  EXPECT_TRUE(tracker_.Events().empty());
}

TEST_F(HealthCheckTest, SettingsThatTurnTheCheckOff) {
  struct Case {
    bool withUrl;
    std::string period;
    std::string printed;
  };
  // A missing URL or a negative period turns the check off silently; a period of 0, written or
  // left out, prints a notice.
  const Case cases[] = {
      {false, "HEALTH_CHECK_DURATION_SECONDS = 60\n", ""},
      {true, "HEALTH_CHECK_DURATION_SECONDS = -1\n", ""},
      {true, "", "Health check is off: HEALTH_CHECK_DURATION_SECONDS is 0\n"},
      {true, "HEALTH_CHECK_DURATION_SECONDS = 0\n", "Health check is off: HEALTH_CHECK_DURATION_SECONDS is 0\n"},
  };
  for (const Case& c : cases) {
    const std::string toml = (c.withUrl ? "HEALTH_CHECK_URL = \"" + url() + "\"\n" : "") + c.period;
    SCOPED_TRACE(toml);
    // The console keeps the text of earlier cases, so each case compares only what was added after
    // this position.
    const size_t printedBefore = consoleOutput_.Text().size();
    EXPECT_FALSE(start(toml));
    // Ends this checker before the next start() replaces the settings it was built with.
    checker_.reset();
    EXPECT_EQ(c.printed, consoleOutput_.Text().substr(printedBefore));
  }
  EXPECT_EQ("Health check is off: HEALTH_CHECK_DURATION_SECONDS is 0\n"
            "Health check is off: HEALTH_CHECK_DURATION_SECONDS is 0\n",
            test::StripLogPrefixes(logOutput_.Text()));
  EXPECT_TRUE(clock_.Sleeps().empty()) << "no task was started";
  EXPECT_EQ(0u, server_.Requests().size());
}

}  // namespace
}  // namespace kelvaro::server

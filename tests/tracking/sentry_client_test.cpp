#include "tracking/sentry_client.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::tracking {
namespace {

using test::FakeHttpServer;

TEST(ParseDsn, SplitsGoodDsnsAndNamesWhatIsWrongWithoutTheKey) {
  struct Good {
    std::string dsn;
    std::string key;
    std::string envelopeUrl;
  };
  const Good good[] = {
      {"https://k3ysecret@o1.ingest.example.io/42", "k3ysecret", "https://o1.ingest.example.io/api/42/envelope/"},
      {"http://k3ysecret@127.0.0.1:9000/7", "k3ysecret", "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://k3ysecret@example.com/sentry/errors/7", "k3ysecret", "https://example.com/sentry/errors/api/7/envelope/"},
      {"https://k3ysecret:oldsecret@example.com/3", "k3ysecret", "https://example.com/api/3/envelope/"},
      {"http://k3ysecret@[::1]:9000/5", "k3ysecret", "http://[::1]:9000/api/5/envelope/"},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << dsn.error().Message();
    EXPECT_EQ(c.key, dsn->publicKey);
    EXPECT_EQ(c.envelopeUrl, dsn->EnvelopeUrl());
  }

  struct Bad {
    std::string dsn;
    std::string error;
  };
  const Bad bad[] = {
      {"https://example.com/42", "invalid error-tracking DSN: missing public key"},
      {"https://@example.com/42", "invalid error-tracking DSN: missing public key"},
      {"https://k3ysecret@example.com", "invalid error-tracking DSN: missing project id"},
      {"https://k3ysecret@example.com/", "invalid error-tracking DSN: missing project id"},
      {"ftp://k3ysecret@example.com/42", "invalid error-tracking DSN: unsupported scheme \"ftp\" (http or https expected)"},
      {"k3ysecret@example.com/42", "invalid error-tracking DSN: not of the form scheme://key@host/project"},
      {"https://k3ysecret@/42", "invalid error-tracking DSN: missing host"},
      {"https://k3ysecret@example.com:99999/42", "invalid error-tracking DSN: invalid port \"99999\""},
      {"https://k3ysecret@example.com/42?x=1", "invalid error-tracking DSN: unexpected character"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = ParseDsn(c.dsn);
    ASSERT_FALSE(dsn);
    EXPECT_EQ(c.error, dsn.error().Message());
  }
}

class SentryClientTest : public ::testing::Test {
 protected:
  std::string dsn(std::string_view key = "pubk3y") const {
    return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(collector_.Port()) + "/prefix/42";
  }

  FakeHttpServer collector_;
  SystemTaskStarter tasks_;
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
};

TEST_F(SentryClientTest, PostsOneEnvelopePerExceptionWithTheAuthHeader) {
  collector_.Reply("POST", "/prefix/api/42/envelope/", {200, R"({"id":"x"})"});
  auto client = SentryClient::Create(dsn(), processLog_, "1.8.0", tasks_);
  ASSERT_TRUE(client) << client.error().Message();
  (*client)->CaptureException("Failed to send sms - NOT_ENOUGH_CREDITS <\"Київ\">");
  ASSERT_TRUE((*client)->Flush(std::chrono::seconds(10)));

  ASSERT_EQ(1u, collector_.Requests().size());
  const auto request = collector_.Requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/prefix/api/42/envelope/", request.target);
  EXPECT_EQ(std::vector<std::string>{"Sentry sentry_version=7, sentry_client=kelvaro/1.8.0, sentry_key=pubk3y"},
            request.HeaderValues("X-Sentry-Auth"));
  EXPECT_EQ(std::vector<std::string>{"application/x-sentry-envelope"}, request.HeaderValues("Content-Type"));
  EXPECT_TRUE(request.HeaderValues("Authorization").empty());

  std::istringstream lines(request.body);
  std::string headerLine, itemLine, eventLine, rest;
  ASSERT_TRUE(std::getline(lines, headerLine) && std::getline(lines, itemLine) && std::getline(lines, eventLine));
  EXPECT_FALSE(std::getline(lines, rest)) << "one item only";
  const auto header = nlohmann::json::parse(headerLine);
  const auto item = nlohmann::json::parse(itemLine);
  const auto event = nlohmann::json::parse(eventLine);

  const std::string id = header.at("event_id");
  EXPECT_EQ(32u, id.size());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
  EXPECT_EQ(dsn(), header.at("dsn"));
  EXPECT_TRUE(header.at("sent_at").is_string());
  EXPECT_EQ((nlohmann::json{{"type", "event"}, {"length", eventLine.size()}}), item);
  EXPECT_EQ(id, event.at("event_id"));
  EXPECT_EQ("native", event.at("platform"));
  EXPECT_EQ("error", event.at("level"));
  EXPECT_TRUE(event.at("timestamp").is_string());
  EXPECT_EQ((nlohmann::json{{"type", "error"}, {"value", "Failed to send sms - NOT_ENOUGH_CREDITS <\"Київ\">"}}),
            event.at("exception").at("values").at(0));

  (*client)->CaptureException("second");
  ASSERT_TRUE((*client)->Flush(std::chrono::seconds(10)));
  ASSERT_EQ(2u, collector_.Requests().size());
  EXPECT_NE(std::string::npos, collector_.Requests()[1].body.find("\"value\":\"second\""));
  EXPECT_EQ(std::string::npos, collector_.Requests()[1].body.find(id)) << "every event has its own id";
  EXPECT_EQ("", log_.str());
}

TEST(SentryClient, FlushGivesUpAtItsLimitWhileTheCollectorHangs) {
  std::ostringstream log;
  StreamSink sink(log);
  ProcessLog processLog(sink);
  SystemTaskStarter tasks;
  auto collector = std::make_unique<FakeHttpServer>();
  // The reply waits until the collector is stopped.
  collector->Reply("POST", "/api/1/envelope/", {200, "{}", "application/json", std::chrono::hours(1)});
  auto client = SentryClient::Create("http://pubk3y@127.0.0.1:" + std::to_string(collector->Port()) + "/1",
                                     processLog, "1.8.0", tasks);
  ASSERT_TRUE(client);
  (*client)->CaptureException("first");
  ASSERT_TRUE(collector->WaitForCount("POST", "/api/1/envelope/", 1));
  (*client)->CaptureException("second");
  EXPECT_FALSE((*client)->Flush(std::chrono::milliseconds(50)));
  collector.reset();
  EXPECT_TRUE((*client)->Flush(std::chrono::seconds(10)));
}

TEST_F(SentryClientTest, ADeliveryCutOffAtItsTimeLimitIsLoggedWithoutTheKey) {
  collector_.Reply("POST", "/prefix/api/42/envelope/", {200, "{}", "application/json", std::chrono::hours(1)});
  auto client = SentryClient::Create(dsn(), processLog_, "1.8.0", tasks_, std::chrono::milliseconds(200));
  ASSERT_TRUE(client);
  (*client)->CaptureException("first");
  EXPECT_TRUE((*client)->Flush(std::chrono::seconds(10)));
  const std::string log = test::StripLogPrefixes(log_.str());
  EXPECT_TRUE(log.starts_with("Failed to deliver an error report - POST \"http://127.0.0.1:" +
                              std::to_string(collector_.Port()) + "/prefix/api/42/envelope/\": "))
      << log;
  EXPECT_EQ(std::string::npos, log.find("pubk3y")) << log;
}

TEST_F(SentryClientTest, ARefusedReportIsLoggedWithoutTheKey) {
  collector_.Reply("POST", "/prefix/api/42/envelope/", {401, R"({"detail":"bad sentry DSN public key"})"});
  auto client = SentryClient::Create(dsn("wrongk3y"), processLog_, "1.8.0", tasks_);
  ASSERT_TRUE(client);
  (*client)->CaptureException("boom");
  EXPECT_TRUE((*client)->Flush(std::chrono::seconds(10)));
  EXPECT_EQ("Failed to deliver an error report - status 401: {\"detail\":\"bad sentry DSN public key\"}\n",
            test::StripLogPrefixes(log_.str()));
}

TEST_F(SentryClientTest, AMalformedDsnCreatesNoClient) {
  const auto client = SentryClient::Create("https://127.0.0.1/42", processLog_, "1.8.0", tasks_);
  ASSERT_FALSE(client);
  EXPECT_EQ("invalid error-tracking DSN: missing public key", client.error().Message());
}

}  // namespace
}  // namespace kelvaro::tracking

#include "restapi/utils.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kelvaro::restapi {
namespace {

using test::CannedReply;
using test::FakeHttpServer;

class RestClientTest : public ::testing::Test {
 protected:
  Request request(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    auto r = NewRequest(method, server_.BaseUrl() + path, std::move(body));
    EXPECT_TRUE(r);
    return *r;
  }
  std::string logText() const { return test::StripLogPrefixes(log_.str()); }

  FakeHttpServer server_;
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  RestClient client_{processLog_};
};

TEST_F(RestClientTest, DefaultHeadersAreAppendedOrReplaced) {
  server_.Reply("GET", "/a", {200, "ok"});
  Request r = request("GET", "/a");
  r.headers.Add("accept", "text/plain");
  r.headers.Add("Cache-Control", "max-age=5");
  ASSERT_TRUE(client_.DoRequest(r));
  const auto got = server_.Requests().at(0);
  EXPECT_EQ((std::vector<std::string>{"text/plain", "application/json"}), got.HeaderValues("Accept"));
  EXPECT_EQ(std::vector<std::string>{"application/json"}, got.HeaderValues("Content-Type"));
  EXPECT_EQ(std::vector<std::string>{"no-store"}, got.HeaderValues("Cache-Control"));
  EXPECT_EQ("", log_.str()) << "DoRequest logs nothing";
}

TEST_F(RestClientTest, OnlyStatus200IsSuccessAndOtherwiseTheBodyIsTheError) {
  struct Case {
    CannedReply reply;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {{200, ""}, true, ""},
      {{200, "{\"a\":1}"}, true, "{\"a\":1}"},
      {{201, "{\"created\":true}"}, false, "{\"created\":true}"},
      {{204, ""}, false, ""},
      {{500, ""}, false, ""},
      {{404, "not here", "text/plain"}, false, "not here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    server_.Reply("GET", "/s", c.reply);
    const Request r = request("GET", "/s");
    const auto result = client_.DoRequest(r);
    ASSERT_EQ(c.ok, result.has_value());
    EXPECT_EQ(c.text, c.ok ? *result : result.error().Message());
  }
}

TEST_F(RestClientTest, LoggedExchangeShowsRequestAndReplyButNoCredential) {
  server_.Reply("POST", "/send", {200, "{\"id\":7}", "application/json", {}, {{"X-Trace", "abc"}}});
  Request r = request("POST", "/send?x=1", "{\"text\":\"hi\"}");
  r.headers.Add("Authorization", "Bearer secret-token");
  ASSERT_TRUE(client_.DoRequestAndLog(r));
  const std::string log = logText();
  EXPECT_TRUE(log.starts_with("-----> POST " + server_.BaseUrl() + "/send?x=1\n")) << log;
  EXPECT_NE(std::string::npos, log.find("\nAccept: application/json\n"));
  EXPECT_NE(std::string::npos, log.find("\nCache-Control: no-store\n"));
  EXPECT_NE(std::string::npos, log.find("\n{{\"text\":\"hi\"}}\n<----- 200 OK " + server_.BaseUrl() + "/send?x=1\n"));
  EXPECT_NE(std::string::npos, log.find("\nX-Trace: abc\n"));
  EXPECT_TRUE(log.ends_with("\n{\"id\":7}\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("secret-token"));
  EXPECT_EQ(std::string::npos, log.find("Authorization"));
  EXPECT_EQ(std::vector<std::string>{"Bearer secret-token"}, server_.Requests().at(0).HeaderValues("Authorization"));
}

TEST_F(RestClientTest, TransportErrorsAndTheTimeLimitWriteNoReplyLines) {
  std::ostringstream log;
  StreamSink sink(log);
  ProcessLog processLog(sink);
  const RestClient quick(processLog, std::chrono::milliseconds(300));
  server_.Reply("GET", "/slow", {200, "late", "text/plain", std::chrono::seconds(5)});
  const Request slow = request("GET", "/slow");
  const auto timedOut = quick.DoRequestAndLog(slow);
  ASSERT_FALSE(timedOut);
  EXPECT_NE(std::string::npos, timedOut.error().Message().find("timed out")) << timedOut.error().Message();
  EXPECT_EQ(std::string::npos, log.str().find("<-----"));

  auto refused = NewRequest("GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(refused);
  const auto result = quick.DoRequest(*refused);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().Message().empty());
}

TEST_F(RestClientTest, RedirectsAreFollowedUpToTen) {
  for (int i = 0; i < 12; ++i) {
    server_.Reply("GET", "/r" + std::to_string(i),
                  {302, "", "text/plain", {}, {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  server_.Reply("GET", "/final", {200, "done"});
  server_.Reply("GET", "/r3", {302, "", "text/plain", {}, {{"Location", "/final"}}});
  const Request near = request("GET", "/r0");
  EXPECT_EQ("done", client_.DoRequest(near).value_or("failed"));
  server_.Reply("GET", "/r3", {302, "", "text/plain", {}, {{"Location", "/r4"}}});
  const Request far = request("GET", "/r0");
  const auto tooMany = client_.DoRequest(far);
  ASSERT_FALSE(tooMany);
  EXPECT_NE(std::string::npos, tooMany.error().Message().find("Maximum (10) redirects")) << tooMany.error().Message();
}

TEST(RestRequest, UrlMustParseAndPathSegmentsAreEscaped) {
  EXPECT_FALSE(NewRequest("GET", "not a url"));
  EXPECT_FALSE(NewRequest("GET", "http://[::1"));
  EXPECT_TRUE(NewRequest("GET", "https://api.example.org/x?y=1"));
  EXPECT_EQ("..%2Fx", PathEscape("../x"));
  EXPECT_EQ("1%3Fa%20b", PathEscape("1?a b"));
  EXPECT_EQ("31", PathEscape("31"));
  EXPECT_EQ("Content-Type", CanonicalHeaderKey("content-TYPE"));
  EXPECT_EQ("X-Sentry-Auth", CanonicalHeaderKey("x-sentry-auth"));
  EXPECT_EQ("bad name", CanonicalHeaderKey("bad name"));
}

}  // namespace
}  // namespace kelvaro::restapi

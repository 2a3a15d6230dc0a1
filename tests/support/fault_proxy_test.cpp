/*
 * Sends requests with the REST client through the proxy to a fake HTTP server, and judges each
 * behaviour by what the client gets and, in places, by what reached the server. One test walks
 * through the behaviours on a single proxy, one checks how rules and the default share the
 * requests, and one cuts an exchange under way.
 */
#include "support/fault_proxy.h"

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "restapi/utils.h"
#include "support/fake_http_server.h"

namespace kelvaro::test {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: the proxy needs the port of the server declared before it, and
// the client needs the log, which needs the sink.
class FaultProxyTest : public ::testing::Test {
 protected:
  FaultProxyTest() { upstream_.HandleAll([](const RecordedRequest&) { return CannedReply{200, "upstream"}; }); }

  // A failed request comes back as an error value, so tests can expect it. The timeout is what
  // ends a request that is never answered.
  Result<restapi::Reply> get(const std::string& path, std::chrono::milliseconds timeout = 2s) const {
    auto request = restapi::NewRequest("GET", proxy_.Url() + path);
    if (!request) return std::unexpected(request.error());
    request->direct = true;
    request->timeout = timeout;
    return rest_.Send(*request);
  }

  FakeHttpServer upstream_;
  FaultProxy proxy_{upstream_.Port()};
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  restapi::RestClient rest_{processLog_};
};

TEST_F(FaultProxyTest, EachBehaviourAsTheClientSeesIt) {
  const std::string location = "http://127.0.0.1:1/elsewhere";
  struct Case {
    const char* name;
    FaultProxy::Behaviour behaviour;
    int status;  // 0: the request fails
    std::string body;
    bool reachesUpstream;
  };
  const Case cases[] = {
      {"pass", FaultProxy::Pass{}, 200, "upstream", true},
      {"refuse", FaultProxy::Refuse{}, 0, "", false},
      {"blackhole", FaultProxy::Blackhole{}, 0, "", false},
      {"garbage", FaultProxy::Garbage{"\x01\x02 not http\r\n\r\n"}, 0, "", false},
      {"reply", FaultProxy::Reply{307, "Temporary Redirect", {{"Location", location}}, "{}"}, 307, "{}", false},
      {"padded reply", FaultProxy::Reply{200, "OK", {}, "{}", 3 << 20}, 200, "{}" + std::string(3 << 20, ' '), false},
      {"pass again", FaultProxy::Pass{}, 200, "upstream", true},
  };
  // The cases share one proxy and build on each other: blackhole follows refuse, so the proxy must
  // listen again on its old port.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_.Set(c.behaviour);
    // The server keeps its requests across cases, so only growth shows that this one arrived.
    const size_t before = upstream_.Requests().size();
    const auto reply = get("/a", 500ms);
    ASSERT_EQ(c.status != 0, reply.has_value()) << (reply ? reply->statusText : reply.error().Message());
    EXPECT_EQ(c.reachesUpstream, upstream_.Requests().size() > before);
    if (!reply) continue;
    EXPECT_EQ(c.status, reply->status);
    EXPECT_EQ(c.body, reply->body);
    if (c.status == 307) {
      ASSERT_NE(nullptr, reply->headers.Get("Location"));
      EXPECT_EQ(std::vector<std::string>{location}, *reply->headers.Get("Location"));
    }
  }
}

TEST_F(FaultProxyTest, RulesPickRequestsByTheirFirstLine) {
  proxy_.AddRule("/v3/kv/txn", FaultProxy::Reply{503, "Service Unavailable", {}, "{\"code\":14}"});
  const auto read = get("/v3/kv/range");
  ASSERT_TRUE(read);
  EXPECT_EQ("upstream", read->body);
  const auto write = get("/v3/kv/txn");
  ASSERT_TRUE(write);
  EXPECT_EQ(503, write->status);
  EXPECT_EQ("{\"code\":14}", write->body);
  // Only the range request went through; the rule answered the other in the proxy.
  EXPECT_EQ(1u, upstream_.Requests().size());

  // The proxy's own behaviour still decides the requests that no rule takes.
  proxy_.Set(FaultProxy::Blackhole{});
  EXPECT_FALSE(get("/v3/kv/range", 300ms));
  // Set replaced the default alone, so the rule still answers.
  ASSERT_TRUE(get("/v3/kv/txn"));

  proxy_.ClearRules();
  proxy_.Set(FaultProxy::Pass{});
  const auto passed = get("/v3/kv/txn");
  ASSERT_TRUE(passed);
  EXPECT_EQ("upstream", passed->body);
}

TEST_F(FaultProxyTest, RefuseEndsConnectionsAlreadyOpen) {
  upstream_.HandleAll([](const RecordedRequest&) { return CannedReply{200, "late", "application/json", 3s}; });
  auto pending = std::async(std::launch::async, [this] { return get("/slow", 10s); });
  // Without this wait the cut could come before the request had reached the server, and no open
  // exchange would be tested.
  ASSERT_TRUE(upstream_.WaitForCount("GET", "/slow", 1));
  const auto cut = std::chrono::steady_clock::now();
  proxy_.Set(FaultProxy::Refuse{});
  EXPECT_FALSE(pending.get());
  // The limit is below the 3 s given to the canned reply and the 10 s timeout, so neither of them
  // can pass for the cut.
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s) << "the open exchange ended with the cut";
}

}  // namespace
}  // namespace kelvaro::test

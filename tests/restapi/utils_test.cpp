#include "restapi/utils.h"

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/resident_memory.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::restapi {
namespace {

using test::CannedReply;
using test::FakeHttpServer;
using test::RecordedRequest;
using test::TestCertificateAuthority;
using test::TlsIdentity;
using test::kResidentMemoryMeansBody;
using test::ResetPeakResident;
using test::ResidentBytes;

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
      {{204, ""}, false, "HTTP 204 No Content"},
      {{500, ""}, false, "HTTP 500 Internal Server Error"},
      {{503, ""}, false, "HTTP 503 Service Unavailable"},
      {{503, "{\"error\":\"down\"}"}, false, "{\"error\":\"down\"}"},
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

TEST_F(RestClientTest, PeerTextCannotForgeLogLinesAndUrlPasswordsAreNotLogged) {
  const std::string forged = "refused\n2026/12/16 10:00:00 fake line\x1b[2J";
  server_.Reply("POST", "/send", {400, forged, "text/plain", {}, {{"X-Note", "a\tb"}}});
  // The same server, reached with a user and password in the URL.
  const std::string withUser = "http://robot:s3cret@" + server_.BaseUrl().substr(std::string("http://").size());
  auto r = NewRequest("POST", withUser + "/send", "{}");
  ASSERT_TRUE(r);
  const auto result = client_.DoRequestAndLog(*r);
  ASSERT_FALSE(result);
  // The error carries the peer's text as received; the log shows it escaped.
  EXPECT_EQ(forged, result.error().Message());
  const std::string escaped = "refused\\n2026/12/16 10:00:00 fake line\\x1b[2J";

  const std::string log = log_.str();
  EXPECT_EQ(std::string::npos, log.find("\n2026/12/16 10:00:00 fake line")) << log;
  EXPECT_NE(std::string::npos, log.find(" " + escaped + "\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" X-Note: a\tb\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
  EXPECT_NE(std::string::npos, log.find("-----> POST http://***@127.0.0.1:")) << log;
  EXPECT_NE(std::string::npos, log.find("<----- 400 Bad Request http://***@127.0.0.1:")) << log;

  // A transport error names the URL without the password too.
  auto closed = NewRequest("GET", "http://robot:s3cret@127.0.0.1:1/x");
  ASSERT_TRUE(closed);
  const auto refused = client_.DoRequest(*closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("GET \"http://***@127.0.0.1:1/x\": ")) << refused.error().Message();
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

// A request's own limit replaces the client's, shorter or longer.
TEST_F(RestClientTest, ARequestsOwnTimeLimitReplacesTheClients) {
  server_.Reply("GET", "/slow", {200, "late", "text/plain", std::chrono::milliseconds(700)});
  Request quick = request("GET", "/slow");
  quick.timeout = std::chrono::milliseconds(150);
  const auto started = std::chrono::steady_clock::now();
  const auto timedOut = client_.Send(quick);
  ASSERT_FALSE(timedOut);
  EXPECT_NE(std::string::npos, timedOut.error().Message().find("timed out")) << timedOut.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));

  const RestClient hasty(processLog_, std::chrono::milliseconds(150));
  Request patient = request("GET", "/slow");
  patient.timeout = std::chrono::seconds(5);
  EXPECT_EQ("late", hasty.DoRequest(patient).value_or("failed"));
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

// A reply with no body names its status: the reason phrase as the server sent it, or the standard
// one when the status line has none.
// Every exchange is reported with its peer and the time it took, whether it ended in a reply or not.
TEST_F(RestClientTest, EachExchangeIsReportedToTheObserverWithItsPeer) {
  struct Recorder final : IRequestObserver {
    void RequestFinished(Peer peer, std::chrono::nanoseconds duration) override { seen.emplace_back(peer, duration); }
    std::vector<std::pair<Peer, std::chrono::nanoseconds>> seen;
  } recorder;
  const RestClient observed(processLog_, kRequestTimeout, {}, &recorder);
  server_.Reply("GET", "/slow", {200, "ok", "text/plain", std::chrono::milliseconds(200)});
  server_.Reply("GET", "/refused", {503, ""});
  Request slow = request("GET", "/slow");
  slow.peer = Peer::kAlert;
  Request refused = request("GET", "/refused");
  refused.peer = Peer::kTurboSms;
  auto unreachable = NewRequest("GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(unreachable);
  unreachable->peer = Peer::kSmsClub;
  EXPECT_TRUE(observed.DoRequest(slow));
  EXPECT_FALSE(observed.DoRequest(refused));
  EXPECT_FALSE(observed.Send(*unreachable));
  EXPECT_TRUE(observed.Send(request("GET", "/slow")));

  std::vector<Peer> peers;
  for (const auto& [peer, duration] : recorder.seen) peers.push_back(peer);
  EXPECT_EQ((std::vector<Peer>{Peer::kAlert, Peer::kTurboSms, Peer::kSmsClub, Peer::kNone}), peers);
  ASSERT_EQ(4u, recorder.seen.size());
  // The server's wait before it answered lies inside the time reported.
  EXPECT_GE(recorder.seen[0].second, std::chrono::milliseconds(200));
}

TEST(RestClientStatus, AnEmptyErrorReplyNamesTheStatus) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {503, "", "", "HTTP 503 Service Unavailable"},
      {503, "Down For Maintenance", "", "HTTP 503 Down For Maintenance"},
      {429, "", "", "HTTP 429 Too Many Requests"},
      {599, "", "", "HTTP 599"},
      {503, "", "maintenance", "maintenance"},
  };
  std::ostringstream out;
  StreamSink sink(out);
  ProcessLog log(sink);
  const RestClient client(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server;
    server.HandleAll([&](const RecordedRequest&) { return CannedReply{.status = c.status, .body = c.body, .reason = c.reason}; });
    const auto request = NewRequest("GET", server.BaseUrl() + "/status");
    ASSERT_TRUE(request);
    const auto result = client.DoRequest(*request);
    ASSERT_FALSE(result);
    EXPECT_EQ(c.error, result.error().Message());
  }
}

// `size` zero bytes, gzip-compressed: a small reply that inflates to a huge one.
std::string gzipOfZeros(size_t size) {
  z_stream stream{};
  EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY));
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (size_t left = size; left > 0 || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      const size_t n = std::min(left, zeros.size());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      stream.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = deflate(&stream, Z_FINISH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

// The body is capped after decompression, and a refused reply is dropped as it arrives: the memory
// it took never passes the cap by more than the transfer's own buffers.
TEST(RestClientLimits, ReplyBodiesOverTheCapAreRefusedWithoutHoldingThem) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string megabyte(kMiB, 'x');
  const std::string bomb = gzipOfZeros(256 * kMiB);
  ASSERT_LT(bomb.size(), kMiB) << "the compressed reply must be small for the test to mean anything";
  struct Case {
    const char* name;
    CannedReply reply;
    bool ok;
    std::optional<size_t> cap;  // the request's own
  };
  const Case cases[] = {
      {"exactly the cap", {.body = megabyte, .repeat = 32}, true, {}},
      {"one byte over", {.body = std::string(1016801, 'x'), .repeat = 33}, false, {}},  // 33 x 1016801 = 32 MiB + 1
      {"40 MiB", {.body = megabyte, .repeat = 40}, false, {}},
      {"gzip bomb", {.body = bomb, .headers = {{"Content-Encoding", "gzip"}}}, false, {}},
      {"exactly a request's own cap", {.body = megabyte, .repeat = 4}, true, 4 * kMiB},
      {"over a request's own cap", {.body = megabyte, .repeat = 30}, false, 4 * kMiB},
      {"gzip bomb over a request's own cap", {.body = bomb, .headers = {{"Content-Encoding", "gzip"}}}, false, 4 * kMiB},
      {"a request's cap never raises the layer's", {.body = megabyte, .repeat = 33}, false, 64 * kMiB},
  };
  std::ostringstream out;
  StreamSink sink(out);
  ProcessLog log(sink);
  const RestClient client(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.HandleAll([&](const RecordedRequest&) { return c.reply; });
    auto request = NewRequest("GET", server.BaseUrl() + "/big");
    ASSERT_TRUE(request);
    request->maxReplyBody = c.cap;
    const size_t cap = std::min(c.cap.value_or(kMaxReplyBody), kMaxReplyBody);
    const bool measured = kResidentMemoryMeansBody && !c.ok && ResetPeakResident();
    const long before = ResidentBytes("VmRSS");
    auto result = client.DoRequest(*request);
    const long peak = ResidentBytes("VmHWM");
    ASSERT_EQ(c.ok, result.has_value()) << (result ? "" : result.error().Message());
    if (c.ok) {
      EXPECT_EQ(cap, result->size());
      continue;
    }
    EXPECT_EQ("GET \"" + request->url + "\": reply body exceeds " + std::to_string(cap / kMiB) + " MiB",
              result.error().Message());
    if (measured) {
      EXPECT_LT(peak - before, static_cast<long>(cap + 4 * kMiB)) << "peak growth in bytes";
    }
  }
}

// Redirects go to http and https only, and never from https down to http.
TEST(RestClientLimits, RedirectsStayOnHttpAndNeverLeaveHttps) {
  const test::TempDir folder;
  const TestCertificateAuthority authority;
  test::WriteFile(folder / "ca.pem", authority.CertificatePem());
  std::atomic<int> finalHits{0};
  auto answer = [&](const RecordedRequest& r) {
    if (r.target == "/final") {
      ++finalHits;
      return CannedReply{.body = "done"};
    }
    // "/to?<location>" redirects there.
    return CannedReply{.status = 302, .headers = {{"Location", r.target.substr(4)}}, .reason = "Found"};
  };
  FakeHttpServer plain;
  plain.HandleAll(answer);
  FakeHttpServer secure(authority.Issue("IP:127.0.0.1"));
  secure.HandleAll(answer);
  std::ostringstream out;
  StreamSink sink(out);
  ProcessLog log(sink);
  const RestClient client(log, kRequestTimeout, folder / "ca.pem");

  struct Case {
    std::string from;
    std::string location;
    std::string error;  // empty: followed to "done"
  };
  const std::string httpsUrl = secure.BaseUrl();
  const std::string httpUrl = plain.BaseUrl();
  const Case cases[] = {
      {httpsUrl, "/final", ""},
      {httpsUrl, httpsUrl + "/final", ""},
      {httpUrl, httpsUrl + "/final", ""},
      {httpUrl, "/final", ""},
      {httpsUrl, httpUrl + "/final", "redirect from https to \"" + httpUrl + "/final\" refused"},
      {httpsUrl, "HTTP://127.0.0.1:" + std::to_string(plain.Port()) + "/final",
       "redirect from https to \"http://127.0.0.1:" + std::to_string(plain.Port()) + "/final\" refused"},
      {httpUrl, "ftp://127.0.0.1:" + std::to_string(plain.Port()) + "/final",
       "redirect to \"ftp://127.0.0.1:" + std::to_string(plain.Port()) + "/final\" refused: only http and https are followed"},
      {httpsUrl, "dict://127.0.0.1:" + std::to_string(plain.Port()) + "/final",
       "redirect to \"dict://127.0.0.1:" + std::to_string(plain.Port()) + "/final\" refused: only http and https are followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    finalHits = 0;
    const auto request = NewRequest("GET", c.from + "/to?" + c.location);
    ASSERT_TRUE(request);
    const auto result = client.DoRequest(*request);
    if (c.error.empty()) {
      EXPECT_EQ("done", result.value_or("failed: " + (result ? "" : result.error().Message())));
      EXPECT_EQ(1, finalHits.load());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ("GET \"" + request->url + "\": " + c.error, result.error().Message());
      EXPECT_EQ(0, finalHits.load()) << "the refused target was reached";
    }
  }
}

// A client trusting the test authority alone, against an HTTPS server with a certificate from it.
class RestClientTlsTest : public ::testing::Test {
 protected:
  RestClientTlsTest() {
    test::WriteFile(folder_ / "ca.pem", authority_.CertificatePem());
    server_.HandleAll(replyToTarget);
  }

  static CannedReply replyToTarget(const RecordedRequest& r) { return {.body = "reply to " + r.target}; }

  Result<std::string> get(const RestClient& client, const std::string& path) {
    const auto request = NewRequest("GET", server_.BaseUrl() + path);
    EXPECT_TRUE(request);
    return client.DoRequest(*request);
  }

  const test::TempDir folder_;
  const TestCertificateAuthority authority_;
  const TlsIdentity identity_ = authority_.Issue("IP:127.0.0.1,DNS:localhost");
  FakeHttpServer server_{identity_};
  std::ostringstream out_;
  StreamSink sink_{out_};
  ProcessLog log_{sink_};
  const RestClient client_{log_, kRequestTimeout, folder_ / "ca.pem"};
};

TEST_F(RestClientTlsTest, TheSecondRequestResumesTheSessionOnANewConnection) {
  EXPECT_EQ("reply to /one", get(client_, "/one").value_or("failed"));
  EXPECT_EQ("reply to /two", get(client_, "/two").value_or("failed"));
  EXPECT_EQ("reply to /three", get(client_, "/three").value_or("failed"));
  EXPECT_EQ(3, server_.Connections()) << "each request has a connection of its own";
  EXPECT_EQ(3, server_.Handshakes());
  EXPECT_EQ(2, server_.ResumedSessions());
}

// A session from a trusted server spares no later server the certificate check: one that cannot
// resume it must show a certificate that the client trusts, for the name it asked for.
TEST_F(RestClientTlsTest, EveryNewServerCertificateIsVerified) {
  const TestCertificateAuthority stranger("some other CA");
  struct Case {
    const char* name;
    TlsIdentity identity;
    bool ok;
  };
  const Case cases[] = {
      {"from an authority the client does not trust", stranger.Issue("IP:127.0.0.1,DNS:localhost"), false},
      {"trusted authority, another name", authority_.Issue("DNS:elsewhere.example"), false},
      {"trusted authority, right name", authority_.Issue("IP:127.0.0.1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ChangeIdentity(identity_);
    ASSERT_EQ("reply to /first", get(client_, "/first").value_or("failed"));
    const int resumedBefore = server_.ResumedSessions();
    server_.ChangeIdentity(c.identity);
    const auto result = get(client_, "/second");
    EXPECT_EQ(resumedBefore, server_.ResumedSessions()) << "the new server resumed a session it never made";
    if (c.ok) {
      EXPECT_EQ("reply to /second", result.value_or("failed: " + (result ? "" : result.error().Message())));
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(std::string::npos, result.error().Message().find("SSL")) << result.error().Message();
    }
  }
  // Nor does the client take the test authority from anywhere but the file it was given.
  const RestClient systemTrust(log_);
  server_.ChangeIdentity(identity_);
  EXPECT_FALSE(get(systemTrust, "/system"));
  EXPECT_EQ(4u, server_.Requests().size()) << "only the trusted exchanges reached the server";
}

TEST_F(RestClientTlsTest, ConcurrentRequestsFromSeveralTasks) {
  FakeHttpServer plain;
  plain.HandleAll(replyToTarget);
  constexpr int kTasks = 4;
  constexpr int kRequests = 8;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          const std::string path = "/task" + std::to_string(t) + "/" + std::to_string(i);
          const std::string base = i % 2 == 0 ? server_.BaseUrl() : plain.BaseUrl();
          const auto request = NewRequest("GET", base + path);
          if (!request) continue;
          if (client_.DoRequest(*request).value_or("") == "reply to " + path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(kTasks * kRequests, good.load());
  EXPECT_EQ(kTasks * kRequests / 2, server_.Connections());
  EXPECT_EQ(kTasks * kRequests / 2, plain.Connections());
  EXPECT_GT(server_.ResumedSessions(), 0);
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

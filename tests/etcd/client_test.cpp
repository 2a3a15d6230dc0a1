// The etcd client against a real etcd (Debian's /usr/bin/etcd, started per test), and against a
// fake server for the replies a real one would not give.

#include "etcd/client.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "common/wire/base64.h"
#include "etcd_test_support.h"
#include "support/fake_http_server.h"
#include "support/fault_proxy.h"
#include "support/resident_memory.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::etcd {
namespace {

using test::CannedReply;
using test::EtcdClusterTest;
using test::Eventually;
using test::FakeHttpServer;
using test::FaultProxy;

using Relation = Compare::Relation;

class EtcdClientTest : public EtcdClusterTest {
 protected:
  int memberPort(int member) const {
    const std::string url = cluster_.ClientUrl(member);
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
};

// Sets environment variables for the life of the object, and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EtcdClientTest, PutRangeAndDeleteKeepBytesAndRevisions) {
  auto etcd = client();
  const std::string binary("k\0\xff\n\"", 5);
  const auto first = etcd->Put({.key = "/t/a", .value = binary});
  ASSERT_TRUE(first) << first.error().Message();
  const auto second = etcd->Put({.key = "/t/b", .value = "two", .prevKv = true});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_GT(second->header.revision, first->header.revision);
  EXPECT_FALSE(second->prevKv) << "a new key has no previous value";
  const auto replaced = etcd->Put({.key = "/t/b", .value = "2", .prevKv = true});
  ASSERT_TRUE(replaced && replaced->prevKv);
  EXPECT_EQ("two", replaced->prevKv->value);
  ASSERT_TRUE(etcd->Put({.key = "/u", .value = "outside the prefix"}));

  const auto one = etcd->Range(OneKey("/t/a"));
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(1u, one->kvs.size());
  EXPECT_EQ(binary, one->kvs[0].value);
  EXPECT_EQ(first->header.revision, one->kvs[0].createRevision);
  EXPECT_EQ(1, one->kvs[0].version);

  const auto prefix = etcd->Range(WithPrefix("/t/"));
  ASSERT_TRUE(prefix) << prefix.error().Message();
  ASSERT_EQ(2u, prefix->kvs.size());
  EXPECT_EQ("/t/a", prefix->kvs[0].key);
  EXPECT_EQ("/t/b", prefix->kvs[1].key);
  EXPECT_EQ("2", prefix->kvs[1].value);
  EXPECT_EQ(2, prefix->kvs[1].version);
  EXPECT_EQ(replaced->header.revision, prefix->kvs[1].modRevision);
  EXPECT_EQ(2, prefix->count);

  // The empty prefix: every key.
  RangeRequest everything = WithPrefix("");
  everything.limit = 1;
  const auto limited = etcd->Range(everything);
  ASSERT_TRUE(limited) << limited.error().Message();
  EXPECT_EQ(1u, limited->kvs.size());
  EXPECT_EQ(3, limited->count);
  EXPECT_TRUE(limited->more);

  const auto deleted = etcd->DeleteRange({.key = "/t/", .rangeEnd = PrefixEnd("/t/"), .prevKv = true});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(2, deleted->deleted);
  ASSERT_EQ(2u, deleted->prevKvs.size());
  EXPECT_EQ(binary, deleted->prevKvs[0].value);
  const auto gone = etcd->Range(WithPrefix("/t/"));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->kvs.empty());
  EXPECT_EQ(0, gone->count);
}

TEST_F(EtcdClientTest, TxnRunsOneBranchByItsCompares) {
  auto etcd = client();
  const auto created = etcd->Put({.key = "/x", .value = "v1"});
  ASSERT_TRUE(created);
  const int64_t revision = created->header.revision;
  struct Case {
    const char* name;
    Compare compare;
    bool holds;
  };
  const Case cases[] = {
      {"create revision equal", Compare::CreateRevision("/x", Relation::kEqual, revision), true},
      {"create revision of a missing key is 0", Compare::CreateRevision("/missing", Relation::kEqual, 0), true},
      {"create revision not 0", Compare::CreateRevision("/x", Relation::kEqual, 0), false},
      {"mod revision less", Compare::ModRevision("/x", Relation::kLess, revision + 1), true},
      {"mod revision greater", Compare::ModRevision("/x", Relation::kGreater, revision), false},
      {"version", Compare::Version("/x", Relation::kEqual, 1), true},
      {"value equal", Compare::Value("/x", Relation::kEqual, "v1"), true},
      {"value not equal", Compare::Value("/x", Relation::kNotEqual, "v1"), false},
      {"no lease", Compare::Lease("/x", Relation::kEqual, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto txn = etcd->Txn({.compares = {c.compare},
                                .success = {PutRequest{.key = "/branch", .value = "success"}, OneKey("/x")},
                                .failure = {DeleteRequest{.key = "/branch", .prevKv = true}}});
    ASSERT_TRUE(txn) << txn.error().Message();
    EXPECT_EQ(c.holds, txn->succeeded);
    if (c.holds) {
      ASSERT_EQ(2u, txn->responses.size());
      ASSERT_TRUE(std::holds_alternative<PutResult>(txn->responses[0]));
      const auto* read = std::get_if<RangeResult>(&txn->responses[1]);
      ASSERT_NE(nullptr, read);
      ASSERT_EQ(1u, read->kvs.size());
      EXPECT_EQ("v1", read->kvs[0].value);
    } else {
      ASSERT_EQ(1u, txn->responses.size());
      ASSERT_TRUE(std::holds_alternative<DeleteResult>(txn->responses[0]));
    }
    const auto branch = etcd->Range(OneKey("/branch"));
    ASSERT_TRUE(branch);
    EXPECT_EQ(c.holds ? 1u : 0u, branch->kvs.size()) << "only the branch that ran took effect";
  }
}

TEST_F(EtcdClientTest, LeaseKeepsItsKeysWhileRenewedAndTakesThemWhenItEnds) {
  auto etcd = client();
  const auto kept = etcd->LeaseGrant(std::chrono::seconds(1));
  const auto left = etcd->LeaseGrant(std::chrono::seconds(1));
  ASSERT_TRUE(kept && left);
  EXPECT_GE(kept->ttl, std::chrono::seconds(1));
  ASSERT_TRUE(etcd->Put({.key = "/kept", .value = "v", .lease = kept->id}));
  ASSERT_TRUE(etcd->Put({.key = "/left", .value = "v", .lease = left->id}));
  const auto onKey = etcd->Range(OneKey("/kept"));
  ASSERT_TRUE(onKey && onKey->kvs.size() == 1);
  EXPECT_EQ(kept->id, onKey->kvs[0].lease);

  const auto present = [&](const std::string& key) {
    const auto range = etcd->Range(OneKey(key));
    return range && !range->kvs.empty();
  };
  // Renewed three times a second for longer than its life, the kept lease stays.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    const auto renewed = etcd->LeaseKeepAliveOnce(kept->id);
    ASSERT_TRUE(renewed) << renewed.error().Message();
    EXPECT_EQ(kept->id, renewed->id);
    EXPECT_GE(renewed->ttl, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(present("/kept"));
  EXPECT_FALSE(present("/left")) << "the lease that nobody renewed ran out with its key";
  const auto expired = etcd->LeaseKeepAliveOnce(left->id);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_EQ(std::chrono::seconds(0), expired->ttl);

  ASSERT_TRUE(etcd->LeaseRevoke(kept->id));
  EXPECT_FALSE(present("/kept")) << "a revoked lease's keys go at once";
  const auto again = etcd->LeaseRevoke(kept->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorKind::kLeaseNotFound, again.error().Kind());
  EXPECT_EQ("etcdserver: requested lease not found", again.error().Message());
  const auto renewRevoked = etcd->LeaseKeepAliveOnce(kept->id);
  ASSERT_TRUE(renewRevoked);
  EXPECT_EQ(std::chrono::seconds(0), renewRevoked->ttl);
}

TEST_F(EtcdClientTest, ACompactedRevisionIsAnErrorOfItsKind) {
  auto etcd = client();
  const auto old = etcd->Put({.key = "/c", .value = "1"});
  const auto now = etcd->Put({.key = "/c", .value = "2"});
  ASSERT_TRUE(old && now);
  const auto before = etcd->Range({.key = "/c", .revision = old->header.revision});
  ASSERT_TRUE(before);
  ASSERT_EQ(1u, before->kvs.size());
  EXPECT_EQ("1", before->kvs[0].value) << "an old revision reads as it was";

  const auto compacted = cluster_.Compact(now->header.revision);
  ASSERT_TRUE(compacted) << compacted.error().Message();
  const auto gone = etcd->Range({.key = "/c", .revision = old->header.revision});
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrorKind::kCompacted, gone.error().Kind());
  EXPECT_EQ("etcdserver: mvcc: required revision has been compacted", gone.error().Message());
}

TEST_F(EtcdClientTest, StatusNamesVersionLeaderAndTerm) {
  auto etcd = client();
  const auto status = etcd->Status();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->version.starts_with("3.")) << status->version;
  EXPECT_NE(0u, status->leader);
  EXPECT_EQ(status->header.memberId, status->leader) << "a cluster of one leads itself";
  EXPECT_GE(status->raftTerm, 1u);
}

TEST_F(EtcdClientTest, TheNextEndpointAnswersWhenOneIsDownAndIsKeptForLaterCalls) {
  FakeHttpServer failing;
  failing.HandleAll([](const test::RecordedRequest&) { return CannedReply{503, "busy", "text/plain"}; });
  const std::string dead = "http://127.0.0.1:1";
  Client etcd(rest_, {dead, failing.BaseUrl(), cluster_.ClientUrl(0)});
  ASSERT_TRUE(etcd.Put({.key = "/f", .value = "v"}));
  EXPECT_EQ(cluster_.ClientUrl(0), etcd.CurrentEndpoint());
  ASSERT_TRUE(etcd.Range(OneKey("/f")));
  EXPECT_EQ(1u, failing.Requests().size()) << "the endpoint that answered is asked first";

  // With no endpoint left, the error names each one's failure.
  cluster_.Stop(0);
  const auto none = etcd.Range(OneKey("/f"));
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorKind::kUnavailable, none.error().Kind());
  const std::string& text = none.error().Message();
  EXPECT_TRUE(text.starts_with("no etcd endpoint answered: ")) << text;
  for (const std::string& endpoint : {dead, failing.BaseUrl(), cluster_.ClientUrl(0)}) {
    EXPECT_NE(std::string::npos, text.find(endpoint)) << text;
  }
  EXPECT_NE(std::string::npos, text.find("etcd replied with HTTP status 503")) << text;
}

TEST_F(EtcdClientTest, ACutConnectionIsUnavailableUntilRestored) {
  test::TcpProxy proxy(std::stoi(cluster_.ClientUrl(0).substr(cluster_.ClientUrl(0).rfind(':') + 1)));
  Client etcd(rest_, {"http://127.0.0.1:" + std::to_string(proxy.Port())}, std::nullopt,
              std::chrono::milliseconds(500));
  ASSERT_TRUE(etcd.Put({.key = "/p", .value = "v"}));
  proxy.Cut();
  const auto cut = etcd.Range(OneKey("/p"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(ErrorKind::kUnavailable, cut.error().Kind());
  proxy.Restore();
  const auto back = etcd.Range(OneKey("/p"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(1u, back->kvs.size());
}

TEST_F(EtcdClientTest, ARedirectIsNotFollowedAndTheLoginNeverLeaves) {
  FakeHttpServer elsewhere;
  FaultProxy proxy(memberPort(0));
  proxy.Set(FaultProxy::Reply{307, "Temporary Redirect", {{"Location", elsewhere.BaseUrl() + "/v3/auth/authenticate"}}});
  Client etcd(rest_, {proxy.Url()}, Credentials{"root", "secret"});
  const auto put = etcd.Put({.key = "/r", .value = "v"});
  ASSERT_FALSE(put);
  EXPECT_EQ(proxy.Url() + ": redirected with HTTP 307 Temporary Redirect to \"" + elsewhere.BaseUrl() +
                "/v3/auth/authenticate\", not followed",
            put.error().Message());
  EXPECT_EQ(ErrorKind::kUnavailable, put.error().Kind());
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the login went to the redirect's target";
  EXPECT_EQ(1, proxy.Connections()) << "the request was sent again";

  // An endpoint that redirects is passed over for the next one.
  Client both(rest_, {proxy.Url(), cluster_.ClientUrl(0)});
  ASSERT_TRUE(both.Put({.key = "/r", .value = "v"}));
  EXPECT_EQ(cluster_.ClientUrl(0), both.CurrentEndpoint());
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(EtcdClientTest, TheEnvironmentsProxiesAreNotUsed) {
  FakeHttpServer proxy;
  proxy.HandleAll([](const test::RecordedRequest&) { return CannedReply{502, "proxied", "text/plain"}; });
  const std::string url = proxy.BaseUrl();
  const ScopedEnvironment environment{{"http_proxy", url.c_str()},  {"https_proxy", url.c_str()},
                                      {"all_proxy", url.c_str()},   {"HTTPS_PROXY", url.c_str()},
                                      {"ALL_PROXY", url.c_str()},   {"NO_PROXY", nullptr},
                                      {"no_proxy", nullptr}};
  auto etcd = client();
  ASSERT_TRUE(etcd->Put({.key = "/e", .value = "v"}));
  ASSERT_TRUE(etcd->Range(OneKey("/e")));
  EXPECT_TRUE(proxy.Requests().empty());
  // The environment does name a proxy that other requests would take.
  auto other = restapi::NewRequest("POST", cluster_.ClientUrl(0) + "/v3/maintenance/status", "{}");
  ASSERT_TRUE(other);
  (void)rest_.Send(*other);
  EXPECT_EQ(1u, proxy.Requests().size());
}

TEST_F(EtcdClientTest, AHugeReplyIsRefusedAtTheCapWithoutBeingHeld) {
  constexpr long kMiB = 1 << 20;
  FaultProxy proxy(memberPort(0));
  // Valid JSON, so that only its size is wrong.
  proxy.AddRule("/v3/kv/range", FaultProxy::Reply{200, "OK", {}, R"({"header":{"revision":"1"}})", size_t{30} << 20});
  Client etcd(rest_, {proxy.Url()});
  ASSERT_TRUE(etcd.Put({.key = "/h", .value = "v"}));
  const bool measured = test::kResidentMemoryMeansBody && test::ResetPeakResident();
  const long before = test::ResidentBytes("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  const auto range = etcd.Range(OneKey("/h"));
  const long peak = test::ResidentBytes("VmHWM");
  ASSERT_FALSE(range);
  EXPECT_TRUE(range.error().Message().ends_with("reply body exceeds 4 MiB")) << range.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  if (measured) {
    EXPECT_LT(peak - before, 64 * kMiB) << "peak growth in bytes";
  }
}

// etcd as production runs it: https only, and only for clients with a certificate of its authority.
class EtcdTlsTest : public ::testing::Test {
 protected:
  EtcdTlsTest() {
    test::WriteFile(folder_ / "ca.pem", authority_.CertificatePem());
    test::WriteFile(folder_ / "client.pem", client_.certificatePem);
    test::WriteFile(folder_ / "client.key", client_.keyPem);
  }

  void SetUp() override {
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
  }

  // A client of the cluster with `tls`, and time enough for a handshake on a busy machine.
  Client with(restapi::TlsFiles tls) {
    return Client(rest_, cluster_.ClientUrls(), std::nullopt, std::chrono::seconds(5), std::move(tls));
  }

  const test::TempDir folder_;
  const test::TestCertificateAuthority authority_;
  const test::TlsIdentity server_ = authority_.Issue("IP:127.0.0.1", "serverAuth,clientAuth");
  const test::TlsIdentity client_ = authority_.IssueClient("kelvaro");
  test::EtcdCluster cluster_{{.tls = test::EtcdTlsOptions{authority_.CertificatePem(), server_.certificatePem,
                                                          server_.keyPem}}};
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  restapi::RestClient rest_{processLog_};
};

TEST_F(EtcdTlsTest, TheClientCertificateIsPresentedAndARefusedHandshakeIsToldAsSuch) {
  const std::string endpoint = cluster_.ClientUrl(0);
  ASSERT_TRUE(endpoint.starts_with("https://"));
  Client etcd = with({folder_ / "ca.pem", folder_ / "client.pem", folder_ / "client.key"});
  const auto put = etcd.Put({.key = "/tls", .value = "v"});
  ASSERT_TRUE(put) << put.error().Message();
  const auto range = etcd.Range(OneKey("/tls"));
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ("v", range->kvs.at(0).value);

  const std::string handshake = "TLS handshake with 127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1) + " failed: ";
  struct Case {
    const char* name;
    restapi::TlsFiles tls;
  };
  const Case refused[] = {
      {"no client certificate", {folder_ / "ca.pem", {}, {}}},
      {"a server certificate of an authority not trusted", {{}, folder_ / "client.pem", folder_ / "client.key"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Client other = with(c.tls);
    const auto failed = other.Range(OneKey("/tls"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(ErrorKind::kUnavailable, failed.error().Kind());
    EXPECT_TRUE(failed.error().Message().starts_with("POST \"" + endpoint + "/v3/kv/range\": " + handshake))
        << failed.error().Message();
  }
}

class EtcdThreeMembersTest : public EtcdClusterTest {
 protected:
  EtcdThreeMembersTest() : EtcdClusterTest({.members = 3}) {}
};

TEST_F(EtcdThreeMembersTest, AKilledMemberIsPassedOverAndCatchesUpWhenRestarted) {
  auto etcd = client();
  ASSERT_TRUE(etcd->Put({.key = "/m", .value = "before"}));
  EXPECT_EQ(cluster_.ClientUrl(0), etcd->CurrentEndpoint());
  cluster_.Kill(0);
  // Until the other two elect a leader among them, they may report the cluster unavailable.
  EXPECT_TRUE(Eventually([&] { return etcd->Put({.key = "/m", .value = "after"}).has_value(); }, std::chrono::seconds(5)));
  EXPECT_NE(cluster_.ClientUrl(0), etcd->CurrentEndpoint());

  const auto restarted = cluster_.Restart(0);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  Client first(rest_, {cluster_.ClientUrl(0)});
  EXPECT_TRUE(Eventually(
      [&] {
        const auto range = first.Range(OneKey("/m"));
        return range && range->kvs.size() == 1 && range->kvs[0].value == "after";
      },
      std::chrono::seconds(5)));
}

class EtcdAuthTest : public EtcdClusterTest {
 protected:
  // Tokens live one second without use, so that a test can see one expire.
  EtcdAuthTest() : EtcdClusterTest({.authTokenTtl = std::chrono::seconds(1)}) {}

  void SetUp() override {
    EtcdClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto enabled = cluster_.EnableAuth("secret");
    ASSERT_TRUE(enabled) << enabled.error().Message();
  }
};

TEST_F(EtcdAuthTest, TheRightPasswordIsLetInAndOthersAreNot) {
  auto root = client(Credentials{"root", "secret"});
  const auto put = root->Put({.key = "/a", .value = "v"});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_TRUE(root->Range(OneKey("/a")));

  auto wrong = client(Credentials{"root", "guess"});
  const auto refused = wrong->Range(OneKey("/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorKind::kAuthFailed, refused.error().Kind());
  EXPECT_EQ("etcdserver: authentication failed, invalid user ID or password", refused.error().Message());

  auto anonymous = client();
  const auto denied = anonymous->Range(OneKey("/a"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(ErrorKind::kAuthInvalid, denied.error().Kind());
}

TEST_F(EtcdAuthTest, AnExpiredTokenIsRenewedOnce) {
  auto root = client(Credentials{"root", "secret"});
  ASSERT_TRUE(root->Put({.key = "/a", .value = "v"}));
  const int before = exchanges_.etcd.load();
  ASSERT_TRUE(root->Range(OneKey("/a")));
  EXPECT_EQ(before + 1, exchanges_.etcd.load()) << "a live token is used as it is";

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int expiredAt = exchanges_.etcd.load();
  const auto range = root->Range(OneKey("/a"));
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ(1u, range->kvs.size());
  EXPECT_EQ(expiredAt + 3, exchanges_.etcd.load()) << "refused, authenticated again, and asked again";
}

// Replies that etcd would not give, from a fake in its place.
class EtcdFakeTest : public ::testing::Test {
 protected:
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  restapi::RestClient rest_{processLog_};
  FakeHttpServer server_;
};

// Each kind of call, as a step that tells only how it failed.
struct Call {
  const char* name;
  std::function<std::optional<EtcdError>(Client&)> run;
};

template <class T>
std::optional<EtcdError> failure(const EtcdResult<T>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

const std::vector<Call>& everyCall() {
  static const std::vector<Call> calls = {
      {"range", [](Client& c) { return failure(c.Range(OneKey("/k"))); }},
      {"put", [](Client& c) { return failure(c.Put({.key = "/k", .value = "v"})); }},
      {"delete", [](Client& c) { return failure(c.DeleteRange({.key = "/k"})); }},
      {"txn", [](Client& c) { return failure(c.Txn({{Compare::Version("/k", Relation::kEqual, 0)}, {}, {}})); }},
      {"lease grant", [](Client& c) { return failure(c.LeaseGrant(std::chrono::seconds(2))); }},
      {"keep-alive", [](Client& c) { return failure(c.LeaseKeepAliveOnce(7)); }},
      {"revoke", [](Client& c) { return failure(c.LeaseRevoke(7)); }},
      {"status", [](Client& c) { return failure(c.Status()); }},
  };
  return calls;
}

// Nonsense is an error of its own kind in every call: never a failed transaction, an ended lease or
// a missing key, which would each steer the pair.
TEST_F(EtcdFakeTest, NonsenseIsMalformedInEveryCall) {
  const std::string header = R"("header":{"cluster_id":"1","member_id":"2","revision":"5","raft_term":"2"})";
  const std::string bodies[] = {
      "{}",
      "<html>",
      "[]",
      R"({"header":{"revision":"9223372036854775807"},"succeeded":true,"ID":"7","TTL":"2","result":{"header":{"revision":"9223372036854775807"},"ID":"7","TTL":"2"}})",
      R"({"header":{"revision":"-5"},"ID":"7","TTL":"2","result":{"header":{"revision":"-5"},"ID":"7"}})",
      R"({"header":{"revision":"99999999999999999999"}})",
      R"({"result":{}})",
      R"({"result":{"ID":"7","TTL":"2"}})",
  };
  Client etcd(rest_, {server_.BaseUrl()});
  for (const std::string& body : bodies) {
    server_.HandleAll([&](const test::RecordedRequest&) { return CannedReply{200, body}; });
    for (const Call& call : everyCall()) {
      SCOPED_TRACE(std::string(call.name) + ": " + body);
      const std::optional<EtcdError> error = call.run(etcd);
      ASSERT_TRUE(error);
      EXPECT_EQ(ErrorKind::kMalformed, error->Kind()) << error->Message();
      EXPECT_TRUE(error->Message().starts_with(server_.BaseUrl() + ": etcd reply: ")) << error->Message();
    }
  }
  // Replies that would read for another call, each missing what its own must have.
  struct Case {
    const char* name;
    std::string body;
    std::function<std::optional<EtcdError>(Client&)> run;
    std::string text;
  };
  const Case cases[] = {
      {"a grant without its TTL", "{" + header + R"(,"ID":"7"})",
       [](Client& c) { return failure(c.LeaseGrant(std::chrono::seconds(2))); }, "TTL: none given"},
      {"a grant without its id", "{" + header + R"(,"TTL":"2"})",
       [](Client& c) { return failure(c.LeaseGrant(std::chrono::seconds(2))); }, "ID: none given"},
      {"a grant of the all-ones id", "{" + header + R"(,"ID":"9223372036854775807","TTL":"2"})",
       [](Client& c) { return failure(c.LeaseGrant(std::chrono::seconds(2))); },
       "ID: 9223372036854775807 is out of range (1 to 9223372036854775806)"},
      {"a renewal without its lease's id", R"({"result":{)" + header + R"(,"TTL":"2"}})",
       [](Client& c) { return failure(c.LeaseKeepAliveOnce(7)); }, "result.ID: none given"},
      {"a renewal of another lease", R"({"result":{)" + header + R"(,"ID":"8","TTL":"2"}})",
       [](Client& c) { return failure(c.LeaseKeepAliveOnce(7)); }, "result.ID: 8 is not the lease renewed (7)"},
      {"a key with a negative lease", "{" + header + R"(,"kvs":[{"key":"YQ==","create_revision":"2","mod_revision":"2","version":"1","lease":"-1"}]})",
       [](Client& c) { return failure(c.Range(OneKey("a"))); }, "kvs[0].lease: -1 is out of range"},
      {"a key without revisions", "{" + header + R"(,"kvs":[{"key":"YQ==","value":"eA=="}]})",
       [](Client& c) { return failure(c.Range(OneKey("a"))); }, "kvs[0].create_revision: none given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.HandleAll([&](const test::RecordedRequest&) { return CannedReply{200, c.body}; });
    const std::optional<EtcdError> error = c.run(etcd);
    ASSERT_TRUE(error);
    EXPECT_EQ(ErrorKind::kMalformed, error->Kind());
    EXPECT_TRUE(error->Message().contains("etcd reply: " + c.text)) << error->Message();
  }
  EXPECT_EQ("", log_.str());
}

TEST_F(EtcdFakeTest, AnEndpointThatAnswersNonsenseIsPassedOverAndEtcdsErrorsAreNot) {
  FakeHttpServer good;
  good.Reply("POST", "/v3/kv/range", {200, R"({"header":{"revision":"3"}})"});
  server_.Reply("POST", "/v3/kv/range", {200, "{}"});
  Client etcd(rest_, {server_.BaseUrl(), good.BaseUrl()});
  const auto range = etcd.Range(OneKey("/k"));
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ(3, range->header.revision);
  EXPECT_EQ(good.BaseUrl(), etcd.CurrentEndpoint());

  // An error that etcd itself reported is the cluster's answer, given as it is.
  struct Case {
    CannedReply reply;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {{400, R"({"error":"etcdserver: too many operations in txn request","code":3})"}, ErrorKind::kOther,
       "etcdserver: too many operations in txn request"},
      {{404, "404 page not found", "text/plain"}, ErrorKind::kOther, "etcd replied with HTTP status 404"},
  };
  Client first(rest_, {server_.BaseUrl(), good.BaseUrl()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server_.Reply("POST", "/v3/kv/range", c.reply);
    const auto failed = first.Range(OneKey("/k"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(c.kind, failed.error().Kind());
    EXPECT_EQ(c.text, failed.error().Message());
  }
  EXPECT_EQ(1u, good.Requests().size());
  EXPECT_EQ("", log_.str());
}

TEST_F(EtcdFakeTest, RequestsCarryTheTokenAndAnInvalidOneIsRenewedOnce) {
  server_.ReplySequence("POST", "/v3/auth/authenticate",
                        {{200, R"({"token":"first.1"})"}, {200, R"({"token":"second.2"})"}, {200, R"({"token":"third.3"})"}});
  const std::string invalid = R"({"error":"etcdserver: invalid auth token","code":16})";
  const std::string done = R"({"header":{"revision":"2"}})";
  server_.ReplySequence("POST", "/v3/kv/put",
                        {{200, done}, {401, invalid}, {200, done}, {401, invalid}, {401, invalid}});
  Client etcd(rest_, {server_.BaseUrl()}, Credentials{"root", "pw"});
  ASSERT_TRUE(etcd.Put({.key = "/k", .value = "v"}));
  ASSERT_TRUE(etcd.Put({.key = "/k", .value = "v"}));
  const auto twiceRefused = etcd.Put({.key = "/k", .value = "v"});
  ASSERT_FALSE(twiceRefused);
  EXPECT_EQ(ErrorKind::kAuthInvalid, twiceRefused.error().Kind());

  std::vector<std::string> tokens;
  for (const auto& request : server_.Requests()) {
    if (request.path == "/v3/auth/authenticate") {
      EXPECT_EQ(R"({"name":"root","password":"pw"})", request.body);
      tokens.push_back("login");
    } else {
      const auto values = request.HeaderValues("Authorization");
      tokens.push_back(values.empty() ? "none" : values.front());
    }
  }
  EXPECT_EQ((std::vector<std::string>{"login", "first.1", "first.1", "login", "second.2", "second.2", "login",
                                      "third.3"}),
            tokens);
  EXPECT_EQ("", log_.str()) << "no line, and above all no credential, reaches the log";
}

TEST_F(EtcdFakeTest, EveryRequestHasTheShortTimeLimit) {
  server_.Reply("POST", "/v3/maintenance/status", {200, "{}", "application/json", std::chrono::seconds(3)});
  Client etcd(rest_, {server_.BaseUrl()}, std::nullopt, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  const auto status = etcd.Status();
  ASSERT_FALSE(status);
  EXPECT_EQ(ErrorKind::kUnavailable, status.error().Kind());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kelvaro::etcd

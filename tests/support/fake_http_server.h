#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvaro::test {

// A server's certificate chain and private key, as PEM text.
struct TlsIdentity {
  std::string certificatePem;
  std::string keyPem;
};

// A certificate authority made up for one test run: clients that trust its certificate accept the
// server certificates it issues, and nothing else from it touches the machine's trust store.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string_view commonName = "kelvaro test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's own certificate: what a client is given as its trust anchor.
  const std::string& CertificatePem() const { return certificatePem_; }
  // A fresh key and a server certificate for `altNames`, such as "IP:127.0.0.1,DNS:localhost", for
  // the extended key usages `usages` (etcd's gateway shows its server certificate to etcd itself,
  // so with client certificates on, etcd's must be "serverAuth,clientAuth").
  TlsIdentity Issue(std::string_view altNames, std::string_view usages = "serverAuth") const;
  // A fresh key and a client certificate named `commonName`.
  TlsIdentity IssueClient(std::string_view commonName) const;

 private:
  struct Keys;

  TlsIdentity issue(std::string_view commonName, std::vector<std::pair<int, std::string>> extensions) const;
  std::unique_ptr<Keys> keys_;
  std::string certificatePem_;
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // decoded path without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Every value of header `name` (any letter case), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// What the fake answers.
struct CannedReply {
  int status = 200;
  // Sent `repeat` times in a row, so that a test can send a reply far larger than the memory it holds.
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the fake stops)
  std::vector<std::pair<std::string, std::string>> headers;
  // The status line's reason phrase: the usual one for the status when unset (none for an unusual
  // status), none when empty.
  std::optional<std::string> reason;
  uint64_t repeat = 1;
};

// An HTTP/1.1 server on 127.0.0.1 (a port the kernel picks), over TLS when it is given an identity,
// that stands in for an outside service: it answers each method and path with canned replies and
// records every request. It answers one request per connection, then closes, and counts connections
// and the TLS sessions that clients resumed. Thread-safe; connections are served on their own
// threads, so handlers must be safe to call from several at once.
class FakeHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  // Plain HTTP.
  FakeHttpServer();
  // HTTPS with `identity`.
  explicit FakeHttpServer(const TlsIdentity& identity);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string BaseUrl() const;
  int Port() const { return port_; }

  // Answers `method` `path` with `reply` from now on.
  void Reply(const std::string& method, const std::string& path, CannedReply reply);
  // Answers with each reply in turn; the last one repeats.
  void ReplySequence(const std::string& method, const std::string& path, std::vector<CannedReply> replies);
  // Answers with whatever `handler` returns.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Answers every request that has no route of its own with whatever `handler` returns (404 without one).
  void HandleAll(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // How many requests came for `method` `path`.
  size_t Count(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests for `method` `path` arrived; false after `limit`.
  bool WaitForCount(const std::string& method, const std::string& path, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Connections from now on get `identity`, under new session keys: sessions that clients hold
  // from before cannot be resumed, just as with another server at the same address.
  void ChangeIdentity(const TlsIdentity& identity);
  // Connections accepted so far; TLS handshakes that completed; of those, the resumed sessions.
  int Connections() const { return connections_.load(); }
  int Handshakes() const { return handshakes_.load(); }
  int ResumedSessions() const { return resumed_.load(); }

 private:
  struct Tls;
  struct Route {
    std::vector<CannedReply> sequence;
    size_t next = 0;
    Handler handler;
  };

  explicit FakeHttpServer(const TlsIdentity* identity);
  void acceptLoop();
  void serve(int fd);
  CannedReply answer(const RecordedRequest& request);

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<Tls> tls_;          // guarded by mutex_; null for plain HTTP
  std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mutex_
  Handler fallback_;                                             // guarded by mutex_
  std::vector<RecordedRequest> requests_;                        // guarded by mutex_
  std::vector<int> openFds_;          // guarded by mutex_
  std::vector<std::thread> workers_;  // guarded by mutex_
  std::vector<std::thread::id> finished_;  // guarded by mutex_: workers done with their connection
  bool stopping_ = false;             // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace kelvaro::test

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // A fresh key and a server certificate for `altNames`, such as "IP:127.0.0.1,DNS:localhost".
  TlsIdentity Issue(std::string_view altNames) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificatePem_;
};

// One request as the server read it.
struct LoopbackRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the server answers. The body goes out `repeat` times in a row, so that a test can send a
// reply far larger than the memory it holds.
struct LoopbackReply {
  int status = 200;
  std::string reason = "OK";  // empty: the status line carries no reason phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t repeat = 1;
};

// An HTTP/1.1 server on 127.0.0.1 (a port the kernel picks), over TLS when it is given an identity.
// It answers one request per connection with whatever the handler returns, then closes, and counts
// connections and the TLS sessions that clients resumed. Connections are served on their own
// threads; the handler must be safe to call from several at once.
class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

  // Plain HTTP.
  explicit LoopbackHttpServer(Handler handler);
  // HTTPS with `identity`.
  LoopbackHttpServer(Handler handler, const TlsIdentity& identity);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string BaseUrl() const;
  int Port() const { return port_; }

  // Connections from now on get `identity`, under new session keys: sessions that clients hold
  // from before cannot be resumed, just as with another server at the same address.
  void ChangeIdentity(const TlsIdentity& identity);

  // Connections accepted so far; TLS handshakes that completed; of those, the resumed sessions.
  int Connections() const { return connections_.load(); }
  int Handshakes() const { return handshakes_.load(); }
  int ResumedSessions() const { return resumed_.load(); }
  // Requests read in full and answered (or being answered).
  int Requests() const { return requests_.load(); }

 private:
  struct Tls;

  LoopbackHttpServer(Handler handler, const TlsIdentity* identity);
  void acceptLoop();
  void serve(int fd);

  const Handler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> requests_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<Tls> tls_;          // guarded by mutex_; null for plain HTTP
  std::vector<int> openFds_;          // guarded by mutex_
  std::vector<std::thread> workers_;  // guarded by mutex_
  std::vector<std::thread::id> finished_;  // guarded by mutex_: workers done with their connection
  bool stopping_ = false;             // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace kelvaro::test

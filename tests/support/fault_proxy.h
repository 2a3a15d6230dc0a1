#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace kelvaro::test {

// A TCP proxy on 127.0.0.1 (a port the kernel picks) in front of a loopback port (an etcd member's
// client port, say) that misbehaves on demand, for tests of what a client does with a peer that
// fails in ways other than going away. What it does with a request is its behaviour:
// - Pass: bytes unchanged both ways;
// - Refuse: connections are closed at once and new ones refused (nothing listens on the port);
// - Blackhole: connections are taken and read, never answered and never closed, like a host that
//   drops packets;
// - Garbage: each request is answered with the given raw bytes, then the connection is closed;
// - Reply: each HTTP request is answered with the given status, headers and body, then closed.
// Rules give some requests a behaviour of their own: the first rule whose text is in a request's
// first line ("POST /v3/kv/txn HTTP/1.1") decides it, and the proxy's behaviour decides the others.
// To read that line the proxy reads each HTTP/1.1 request's head and its Content-Length body; it
// serves one request per connection (its clients never reuse one), and after a request passed the
// connection is a plain pipe. In Pass with no rule, connections are piped from the start (TLS too).
//
// A change of behaviour is in force when Set returns: for new connections, for requests still being
// read, and for open connections where it makes sense (Refuse closes them all, Blackhole stops
// answering on all of them; the others leave open pipes and replies under way alone). Thread-safe;
// one task of its own carries the bytes, and ends with the proxy.
class FaultProxy {
 public:
  struct Pass {};
  struct Refuse {};
  struct Blackhole {};
  struct Garbage {
    std::string bytes;
  };
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    // Sent as given, then Content-Length and "Connection: close".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // That many blanks after `body`, made as they are sent: a huge reply that costs no memory
    // (and stays valid JSON when `body` is).
    size_t padding = 0;
  };
  using Behaviour = std::variant<Pass, Refuse, Blackhole, Garbage, Reply>;

  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string Url() const;

  // The behaviour for requests that no rule decides. Returns once it is in force.
  void Set(Behaviour behaviour);
  // Requests whose first line contains `firstLineContains` get `behaviour`, before later rules.
  void AddRule(std::string firstLineContains, Behaviour behaviour);
  void ClearRules();
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Rule {
    std::string text;
    Behaviour behaviour;
  };
  struct Connection;
  struct Settings {
    Behaviour behaviour;
    std::vector<Rule> rules;
  };

  void listen();
  void run();
  // Hands `settings` to the task and waits until it applied them.
  void apply(Settings settings);
  void accept();
  void decide(Connection& connection, const Settings& settings);
  void start(Connection& connection, const Behaviour& behaviour);
  void readClient(Connection& connection, const Settings& settings);
  void readUpstream(Connection& connection);
  void writeReply(Connection& connection);
  void closeAll();

  const int targetPort_;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};
  int listenFd_ = -1;  // touched by the task alone once it runs; -1 while refusing
  std::list<Connection> connections_;  // touched by the task alone
  Settings current_;  // touched by the task alone

  mutable std::mutex mutex_;
  std::condition_variable applied_;
  std::optional<Settings> pending_;  // guarded by mutex_: settings the task has yet to apply
  bool quit_ = false;                // guarded by mutex_
  Settings asked_;                   // guarded by mutex_: the latest settings asked for
  int accepted_ = 0;                 // guarded by mutex_
  std::thread task_;
};

}  // namespace kelvaro::test

#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvaro::test {

// A TCP proxy on 127.0.0.1 (a port the kernel picks) in front of a loopback port, for tests that
// cut a peer off: Cut closes every connection through it and refuses new ones, Restore takes
// connections again on the same port. Bytes pass unchanged both ways. Thread-safe; one task of its
// own carries the bytes, and ends with the proxy.
class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // Both return once the change is in force.
  void Cut();
  void Restore();
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Pair {
    int client = -1;
    int upstream = -1;
  };

  void listen();
  void run();
  // Asks the task to apply `change` and waits until it has.
  void command(int change);
  void closeAll();

  const int targetPort_;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};
  int listenFd_ = -1;        // touched by the task alone once it runs; -1 while cut
  std::vector<Pair> pairs_;  // touched by the task alone

  mutable std::mutex mutex_;
  std::condition_variable done_;
  int pending_ = 0;  // guarded by mutex_: the change asked for, 0 for none
  int connections_ = 0;  // guarded by mutex_
  std::thread task_;
};

}  // namespace kelvaro::test

#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kelvaro::test {
namespace {

constexpr int kCut = 1;
constexpr int kRestore = 2;
constexpr int kQuit = 3;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `data` to `fd`; false when the peer is gone.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  if (::pipe(wakeFds_) != 0) ADD_FAILURE() << "pipe failed";
  listen();
  task_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  command(kQuit);
  task_.join();
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void TcpProxy::Cut() { command(kCut); }

void TcpProxy::Restore() { command(kRestore); }

int TcpProxy::Connections() const {
  std::scoped_lock guard(mutex_);
  return connections_;
}

void TcpProxy::listen() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port_);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "the proxy cannot listen on port " << port_;
  }
  // Restored, the proxy listens on the port it had: port_ is written once, before the task starts.
  if (port_ == 0) port_ = ntohs(address.sin_port);
}

void TcpProxy::command(int change) {
  std::unique_lock guard(mutex_);
  pending_ = change;
  const char byte = 1;
  if (::write(wakeFds_[1], &byte, 1) != 1) ADD_FAILURE() << "cannot wake the proxy";
  done_.wait(guard, [this] { return pending_ == 0; });
}

void TcpProxy::closeAll() {
  for (const Pair& pair : pairs_) {
    ::close(pair.client);
    ::close(pair.upstream);
  }
  pairs_.clear();
}

void TcpProxy::run() {
  for (;;) {
    std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}};
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const size_t firstPair = fds.size();
    for (const Pair& pair : pairs_) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents != 0) {
      char byte = 0;
      (void)::read(wakeFds_[0], &byte, 1);
      std::scoped_lock guard(mutex_);
      const int change = pending_;
      if (change == kCut || change == kQuit) {
        closeAll();
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
      } else if (change == kRestore && listenFd_ < 0) {
        listen();
      }
      pending_ = 0;
      done_.notify_all();
      if (change == kQuit) return;
      continue;  // the descriptors polled may be closed now
    }

    // Bytes one way, or the end of a pair when either side closes.
    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      const Pair pair = pairs_[i];
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        const pollfd& polled = fds[firstPair + 2 * i + static_cast<size_t>(side)];
        if (polled.revents == 0) continue;
        const int to = side == 0 ? pair.upstream : pair.client;
        char buffer[16384];
        const ssize_t n = ::recv(polled.fd, buffer, sizeof buffer, 0);
        open = n > 0 && writeAll(to, buffer, static_cast<size_t>(n));
      }
      if (open) {
        kept.push_back(pair);
      } else {
        ::close(pair.client);
        ::close(pair.upstream);
      }
    }
    pairs_ = std::move(kept);

    if (firstPair == 2 && fds[1].revents != 0) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(targetPort_);
        if (::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
          pairs_.push_back({client, upstream});
        } else {
          ::close(client);
          ::close(upstream);
        }
        std::scoped_lock guard(mutex_);
        ++connections_;
      }
    }
  }
}

}  // namespace kelvaro::test

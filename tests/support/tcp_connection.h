#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvaro::test {

// A loopback TCP connection with a limit on every read and write (10 seconds unless told), for tests
// that speak raw bytes.
class TcpConnection {
 public:
  // To `ipv4`:`port`, from the local address `from` when one is given.
  explicit TcpConnection(int port, const char* ipv4 = "127.0.0.1", const char* from = nullptr,
                         std::chrono::milliseconds limit = std::chrono::seconds(10))
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      const int yes = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ipv4, &address.sin_addr);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    const timeval wait{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpConnection() { ::close(fd_); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool Connected() const { return connected_; }
  // All of `bytes`; false once the peer is gone or the write limit passed.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Ends the connection both ways; a task blocked in a read of it returns.
  void ShutDown() { ::shutdown(fd_, SHUT_RDWR); }
  // Everything the server sends until it closes the connection (or the read limit passes).
  std::string ReadAll() {
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    return reply;
  }
  // One reply with a Content-Length: its status, or 0 when none came whole within the read limit.
  // What comes after it is kept for the next reply.
  int ReadReply() {
    for (;;) {
      if (const size_t head = pending_.find("\r\n\r\n"); head != std::string::npos) {
        size_t length = 0;
        if (const size_t at = pending_.find("Content-Length: "); at != std::string::npos && at < head) {
          length = std::stoul(pending_.substr(at + 16));
        }
        if (pending_.size() >= head + 4 + length) {
          const int status = pending_.starts_with("HTTP/1.1 ") ? std::stoi(pending_.substr(9, 3)) : 0;
          pending_.erase(0, head + 4 + length);
          return status;
        }
      }
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads and drops whatever comes until the peer closes or the read limit passes.
  void Drain() {
    char chunk[65536];
    while (::recv(fd_, chunk, sizeof chunk, 0) > 0) {
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;  // read beyond the last reply
};

}  // namespace kelvaro::test

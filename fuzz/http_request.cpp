// The HTTP endpoint (libmicrohttpd's request reader and the endpoint's refusals, deadlines and log
// around it), on the bytes one client sends over one connection. Whatever the bytes, what the
// endpoint sends back is empty or starts with a well-formed status line, the connection ends, and
// the endpoint goes on serving: the next client's GET /version is answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "fuzz_check.h"
#include "server/http/http_endpoint.h"
#include "server/http/route_version.h"
#include "tracking/error_tracker.h"

using kelvaro::fuzz::Require;

namespace {

using namespace std::chrono_literals;

// One endpoint for the whole run, on a loopback port, with short deadlines so that an incomplete
// request costs little.
class Endpoint {
 public:
  Endpoint() {
    endpoint_.Get("/version", kelvaro::server::http::VersionRoute);
    const auto port = endpoint_.Listen("127.0.0.1", 0);
    Require(port.has_value(), "the endpoint listens on loopback");
    port_ = *port;
    serving_ = std::thread([this] { (void)endpoint_.Serve(); });
  }
  ~Endpoint() {
    endpoint_.Close(2s);
    serving_.join();
  }

  // Sends `bytes`, ends the sending side, and returns all that comes back until the endpoint closes.
  std::string Exchange(std::string_view bytes) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "a client can connect");
    // The endpoint may refuse and close before it has read everything: a failed send is no fault.
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    Require(n == 0 || errno == ECONNRESET, "the endpoint ends the connection within 5 s");
    return reply;
  }

 private:
  // Whatever the endpoint writes, dropped.
  kelvaro::FdSink sink_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  kelvaro::ProcessLog log_{sink_};
  std::istringstream input_;
  kelvaro::cli_utils::Console console_{sink_, log_, input_};
  kelvaro::tracking::NoErrorTracker tracker_;
  kelvaro::server::http::HttpEndpoint endpoint_{{console_, log_, sink_, tracker_}, {200ms, 200ms, 64}};
  int port_ = 0;
  std::thread serving_;
};

// "HTTP/1.1 " and a three-digit status, then a space.
bool startsWithStatusLine(std::string_view reply) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (!reply.starts_with(kVersion) || reply.size() < kVersion.size() + 4) return false;
  for (size_t i = 0; i < 3; ++i) {
    const char c = reply[kVersion.size() + i];
    if (c < '0' || c > '9') return false;
  }
  return reply[kVersion.size() + 3] == ' ' && reply.find("\r\n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Endpoint endpoint;
  const std::string reply = endpoint.Exchange(kelvaro::fuzz::AsText(data, size));
  Require(reply.empty() || startsWithStatusLine(reply), "a reply starts with a status line");
  const std::string next = endpoint.Exchange("GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Require(next.starts_with("HTTP/1.1 200 "), "the endpoint goes on serving the next client");
  return 0;
}

/*
 * Sends a state text as one datagram to a Unix socket and gives its errors a common prefix.
 * NotifyServiceManager takes the socket's name from the environment, hands it to SendServiceNotice
 * and prints a failure instead of returning it.
 */
#include "server/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kelvaro::server {
namespace {

Result<void> fail(std::string_view what) { return Fail("notify the service manager: " + std::string(what)); }

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

Result<void> SendServiceNotice(const std::string& socketPath, std::string_view state) {
  if (socketPath.empty()) return {};
  if (socketPath[0] != '/' && socketPath[0] != '@') return fail("unsupported socket address " + socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Keeps a byte for the terminating zero: with the 108-byte sun_path of Linux, 107 characters
  // pass and 108 are refused.
  if (socketPath.size() >= sizeof address.sun_path) return fail("socket address too long: " + socketPath);
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // Counts only the bytes in use, since in an abstract address trailing zeros would be part of the
  // name.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  if (socketPath[0] == '@') {
    // An abstract address: a leading zero byte, and exactly the name's length.
    address.sun_path[0] = '\0';
  } else {
    ++length;  // the path's terminating zero
  }

  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket: " + errorText(errno));
  ssize_t sent = -1;
  do {
    sent = ::sendto(sock, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved first, because close may overwrite errno before the message is made.
  const int error = errno;
  ::close(sock);
  if (sent < 0) return fail("send to " + socketPath + ": " + errorText(error));
  return {};
}

void NotifyServiceManager(std::string_view state, cli_utils::Console& console) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr) return;
  if (const auto sent = SendServiceNotice(socketPath, state); !sent) console.PrintError(sent.error());
}

}  // namespace kelvaro::server

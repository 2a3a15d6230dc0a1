/*
 * Checks that service notices reach a service manager's datagram socket, first by calling
 * SendServiceNotice directly, then by running `start` as a separate process. NotifySocket plays
 * the manager: it binds an address, and Receive takes the queued notices one at a time in the
 * order they came. The socket has to be bound before anything is sent to it. The program test
 * expects one ready notice and one stopping notice from each run, and reads the socket once more
 * at the end to catch extras.
 */
#include "server/service_manager.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelvaro::server {
namespace {

using test::BackgroundKelvaro;
using test::TempDir;
using test::WriteFile;

// The service manager's end: a datagram socket bound to `address` ("/path" or "@abstract").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    // The length covers just the address bytes, because every byte within it counts as part of an
    // abstract name: "@kelvaro-test-42" gives the offset of sun_path plus 16. A path gets its
    // terminator from the zeroed struct.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address.starts_with('@')) un.sun_path[0] = '\0';
    // EXPECT, since ASSERT returns from the function and cannot be used in a constructor; a failed
    // bind fails the test but lets it run on.
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&un), length)) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }

  // The next datagram; none after `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    // Poll gives 0 on timeout and -1 on error, so both come back as nullopt; a limit of 0 only
    // looks at what is already queued.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    // One recv takes exactly one datagram, so two notices never run together.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(SendServiceNoticeTest, ReachesPathAndAbstractSocketsAndSaysWhyNot) {
  TempDir dir;
  const std::string path = (dir / "notify").string();
  const std::string abstract = "@kelvaro-test-" + std::to_string(::getpid());
  NotifySocket onPath(path);
  NotifySocket onAbstract(abstract);

  // The kernel queues the datagram, so one thread can send first and receive afterwards.
  ASSERT_TRUE(SendServiceNotice(path, "READY=1"));
  EXPECT_EQ("READY=1", onPath.Receive());
  ASSERT_TRUE(SendServiceNotice(abstract, "STOPPING=1\nSTATUS=bye"));
  EXPECT_EQ("STOPPING=1\nSTATUS=bye", onAbstract.Receive());

  EXPECT_TRUE(SendServiceNotice("", "READY=1")) << "no manager: nothing to do";

  struct Case {
    std::string address;
    std::string error;
  };
  // The first and last addresses are refused for their form: one starts with neither '/' nor '@',
  // the other's 201 bytes do not fit in sun_path. The middle one is well formed and fails only at
  // the send.
  const Case cases[] = {
      {"relative/notify", "notify the service manager: unsupported socket address relative/notify"},
      {(dir / "missing").string(),
       "notify the service manager: send to " + (dir / "missing").string() + ": No such file or directory"},
      {"/" + std::string(200, 'x'), "notify the service manager: socket address too long: /" + std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    const auto sent = SendServiceNotice(c.address, "READY=1");
    ASSERT_FALSE(sent) << c.address;
    EXPECT_EQ(c.error, sent.error().Message());
  }
}

// `start` under a service manager that asked for notices (NOTIFY_SOCKET): ready once the listener
// is open, or once it could not be, and stopping at SIGTERM.
TEST(ServiceManagerProgramTest, StartSaysReadyWhenListeningAndStoppingAtTheEnd) {
  TempDir dir;
  const auto folder = dir / "etc";
  std::filesystem::create_directories(folder);
  const std::string socketPath = (dir / "notify").string();
  NotifySocket manager(socketPath);

  // A port held by someone else: the service runs on without its endpoint, and says so.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t length = sizeof any;
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&any), length));
  ASSERT_EQ(0, ::listen(taken, 1));
  ASSERT_EQ(0, ::getsockname(taken, reinterpret_cast<sockaddr*>(&any), &length));
  const int takenPort = ntohs(any.sin_port);

  struct Case {
    int port;
    std::string ready;
  };
  const Case cases[] = {
      {test::FreePort(), "READY=1"},
      {takenPort, "READY=1\nSTATUS=running without the HTTP endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ready);
    // Both cases share this folder and socket, so each service must finish before the next pass
    // rewrites the settings.
    WriteFile(folder / "settings.toml",
              "PORT = " + std::to_string(c.port) + "\nALERT_API_BASE_URL = \"http://127.0.0.1:9\"\n");
    BackgroundKelvaro service({"start"}, folder, dir / "kelvaro.log", {"NOTIFY_SOCKET=" + socketPath});
    // Compares the first datagram whole, so an earlier notice or a missing STATUS line fails here.
    EXPECT_EQ(c.ready, manager.Receive());
    if (c.port != takenPort) {
      // Ready means listening: a connection is taken at once.
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(c.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to)) << std::strerror(errno);
      ::close(probe);
    }
    service.Signal(SIGTERM);
    EXPECT_EQ("STOPPING=1", manager.Receive());
    const auto result = service.Finish();
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(std::string::npos, result.err.find("notify the service manager")) << result.err;
  }
  ::close(taken);
  // Both services have exited, so any extra notice would already be queued and no wait is needed.
  EXPECT_EQ(std::nullopt, manager.Receive(std::chrono::milliseconds(0))) << "nothing more";
}

}  // namespace
}  // namespace kelvaro::server

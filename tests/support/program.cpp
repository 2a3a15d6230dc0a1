/*
 * Runs the program either inside the test process, over in-memory streams and a fake clock, or as
 * a child process whose standard streams are pipes. Both child paths start in spawn and end in
 * collectExit. RunKelvaro reads the pipes to their end in one call, while BackgroundKelvaro keeps
 * them open between calls and gathers text in result_ through pump. The last two functions let a
 * test pick a port and wait for a listener on it.
 */
#include "support/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "main/app.h"
#include "main/command_tree.h"
#include "support/step_clock.h"
#include "support/waiting_sink.h"

namespace kelvaro::test {
namespace {

// The parent's side of a started child; pid -1 means nothing was started. Whoever receives it
// closes the three descriptors and reaps the process.
struct Spawned {
  pid_t pid = -1;
  int input = -1;   // write end of its standard input
  int output = -1;  // read end of its standard output
  int error = -1;   // read end of its standard error
};

Spawned spawn(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
              const std::filesystem::path& logFile, std::vector<std::string> environment = {}) {
  // Close-on-exec drops the original pipe ends at execv, while the dup2 copies on 0, 1 and 2 stay.
  // Otherwise the child would hold the write end of its own input and never see it end.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::vector<std::string> argvStrings{"kelvaro"};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // putenv keeps the pointer, not a copy, so these strings have to exist until execv.
  const std::string folderEnv = "KELVARO_TEST_CONFIG_DIR=" + configFolder.string();
  const std::string logEnv = "KELVARO_TEST_LOG_FILE=" + logFile.string();

  const pid_t pid = ::fork();
  // If execv fails, _exit gives status 127 without running the test process's exit handlers or
  // flushing its copied buffers.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::putenv(const_cast<char*>(folderEnv.c_str()));
    ::putenv(const_cast<char*>(logEnv.c_str()));
    // Never the service manager that runs the tests, if one does: only a socket the test gives.
    ::unsetenv("NOTIFY_SOCKET");
    // Added after the unset above, so a NOTIFY_SOCKET entry from the test still takes effect.
    for (std::string& entry : environment) ::putenv(entry.data());
    ::execv(KELVARO_SANDBOXED_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends had to be closed here first: a write end left open in this process would keep
  // reads of out[0] or err[0] from ever reaching end of file.
  return {pid, in[1], out[0], err[0]};
}

// Blocks until the child ends and reaps it, so call it once per pid. Exit code 3 gives exitStatus
// 3 and signal 0; a SIGKILL leaves exitStatus at -1 and sets signal to 9.
void collectExit(pid_t pid, ProgramResult& result) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

ProgramResult RunInProcess(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                           const std::string& input, const std::filesystem::path& logFile) {
  // Thread-safe sinks: the error tracker's task may log while the command prints.
  WaitingSink standardOutput;
  WaitingSink standardError;
  std::istringstream standardInput(input);
  StepClock clock{{.start = LocalNoon(), .open = true}};
  // Declared after the sinks, input and clock it is given, so it is destroyed before them.
  App app({standardOutput, standardError, standardInput, clock, {configFolder, logFile}});
  std::vector<std::string> commandLine{"kelvaro"};
  commandLine.insert(commandLine.end(), args.begin(), args.end());
  const int exitStatus = Run(app, commandLine);
  // What the program had written when it would have exited.
  return {exitStatus, 0, standardOutput.Text(), standardError.Text()};
}

ProgramResult RunKelvaro(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                         const std::string& input, const std::filesystem::path& logFile,
                         std::chrono::seconds limit) {
  const Spawned child = spawn(args, configFolder, logFile);
  if (child.pid < 0) return {};
  // The input is small: it fits the pipe, so write it all and close.
  [[maybe_unused]] const ssize_t written = ::write(child.input, input.data(), input.size());
  ::close(child.input);

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other and blocks.
  pollfd fds[2] = {{child.output, POLLIN, 0}, {child.error, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "kelvaro did not finish within " << limit.count() << " s";
      ::kill(child.pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN, because a closed pipe may report only a
      // hang-up; the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  collectExit(child.pid, result);
  return result;
}

BackgroundKelvaro::BackgroundKelvaro(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                                     const std::filesystem::path& logFile,
                                     const std::vector<std::string>& environment) {
  const Spawned child = spawn(args, configFolder, logFile, environment);
  // After a failed start pid_ and fds_ stay -1, so pump reports the end at once and Signal does
  // nothing.
  if (child.pid < 0) return;
  ::close(child.input);
  pid_ = child.pid;
  fds_[0] = child.output;
  fds_[1] = child.error;
}

BackgroundKelvaro::~BackgroundKelvaro() {
  // Finish sets pid_ to -1 once it has reaped the child, so a number the system may have reused is
  // not killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

// One poll, then at most one read of 4096 bytes per stream. Callers loop, and 0 means only that
// nothing came this time.
ssize_t BackgroundKelvaro::pump(std::chrono::milliseconds wait) {
  if (fds_[0] < 0 && fds_[1] < 0) return -1;
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) return 0;
  ssize_t total = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fds_[i]);
      fds_[i] = -1;
    } else {
      (i == 0 ? result_.out : result_.err).append(buffer, static_cast<size_t>(n));
      total += n;
    }
  }
  // The -1 hides no bytes: a read that yields some leaves its stream open, so total is 0 whenever
  // both are closed.
  return fds_[0] < 0 && fds_[1] < 0 ? -1 : total;
}

bool BackgroundKelvaro::WaitForErr(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything gathered since the start, so text split between two reads is found and
  // text that came before this call matches at once. pump empties standard output too, so the
  // program can't stall on a full pipe meanwhile.
  while (result_.err.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pump(left) < 0) {
      ADD_FAILURE() << "kelvaro did not write \"" << text << "\" on standard error; it wrote:\n" << result_.err;
      return false;
    }
  }
  return true;
}

std::string BackgroundKelvaro::Out() {
  // A zero wait never blocks. With 10000 bytes waiting, the reads take 4096, 4096 and 1808, and
  // the next pump ends the loop.
  while (pump(std::chrono::milliseconds(0)) > 0) {
  }
  return result_.out;
}

std::string BackgroundKelvaro::Err() {
  while (pump(std::chrono::milliseconds(0)) > 0) {
  }
  return result_.err;
}

void BackgroundKelvaro::Signal(int signal) {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

ProgramResult BackgroundKelvaro::Finish(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "kelvaro did not finish within " << limit.count() << " s";
      ::kill(pid_, SIGKILL);
      break;
    }
    if (pump(left) < 0) break;
  }
  // Once pid_ is cleared, a later Finish skips the wait and the destructor has no process left to
  // kill.
  if (pid_ > 0) {
    collectExit(pid_, result_);
    pid_ = -1;
  }
  return result_;
}

// The port stays 0 in the address, which asks the kernel to choose; getsockname then reads the
// choice back. On Linux's default settings an IPv6 wildcard socket claims the port for IPv4 as
// well. A failure fails the test and returns 0.
int FreePort() {
  sockaddr_storage address{};
  socklen_t length = sizeof(sockaddr_in6);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  int sock = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (sock < 0) {
    // No IPv6 here: the service listens on IPv4 alone, and so does the probe.
    address = {};
    length = sizeof(sockaddr_in);
    reinterpret_cast<sockaddr_in&>(address).sin_family = AF_INET;
    sock = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(sock);
  return address.ss_family == AF_INET6 ? ntohs(v6.sin6_port) : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

bool WaitUntilListening(int port, const char* ipv4) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4, &address.sin_addr) != 1) return false;
  // 1000 tries with 10 ms pauses make about 10 seconds, as loopback refuses at once when nobody
  // listens. Each try takes a new socket, since one whose connect failed can't be reused portably.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Unlike WaitForErr, this doesn't fail the test itself, so the caller has to check the result.
  return false;
}

}  // namespace kelvaro::test

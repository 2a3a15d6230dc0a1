#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "main/app.h"
#include "main/command_tree.h"
#include "support/fakes.h"
#include "support/waiting_sink.h"

namespace kelvaro::testing {
namespace {

struct Spawned {
  pid_t pid = -1;
  int input = -1;   // write end of its standard input
  int output = -1;  // read end of its standard output
  int error = -1;   // read end of its standard error
};

Spawned spawn(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
              const std::filesystem::path& logFile) {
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
  const std::string folderEnv = "KELVARO_TEST_CONFIG_DIR=" + configFolder.string();
  const std::string logEnv = "KELVARO_TEST_LOG_FILE=" + logFile.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::putenv(const_cast<char*>(folderEnv.c_str()));
    ::putenv(const_cast<char*>(logEnv.c_str()));
    ::execv(KELVARO_SANDBOXED_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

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
  FakeClock clock;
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
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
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
                                     const std::filesystem::path& logFile) {
  const Spawned child = spawn(args, configFolder, logFile);
  if (child.pid < 0) return;
  ::close(child.input);
  pid_ = child.pid;
  fds_[0] = child.output;
  fds_[1] = child.error;
}

BackgroundKelvaro::~BackgroundKelvaro() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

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
  return fds_[0] < 0 && fds_[1] < 0 ? -1 : total;
}

bool BackgroundKelvaro::WaitForErr(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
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
  if (pid_ > 0) {
    collectExit(pid_, result_);
    pid_ = -1;
  }
  return result_;
}

}  // namespace kelvaro::testing

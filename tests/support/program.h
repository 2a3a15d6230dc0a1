#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvaro::test {

// What a finished run of the program gave.
struct ProgramResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs kelvaro's command line `args` in this process, as the program would run it with the
// configuration folder `configFolder` and the log file `logFile`: a fresh App whose standard output
// and standard error are kept, whose standard input holds `input` (then ends) and whose clock is a
// fake. For every command but `start`, which catches the process's signals and leaves tasks running.
ProgramResult RunInProcess(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                           const std::string& input = "",
                           const std::filesystem::path& logFile = "/nonexistent/kelvaro.log");

// Runs the sandboxed kelvaro with `args`, its configuration folder `configFolder` and its log file
// `logFile`, feeding `input` on standard input (then closing it). A run that takes longer than
// `limit` is killed and fails the test.
ProgramResult RunKelvaro(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                         const std::string& input = "", const std::filesystem::path& logFile = "/nonexistent/kelvaro.log",
                         std::chrono::seconds limit = std::chrono::seconds(30));

// The sandboxed kelvaro running in the background (standard input at its end), for the service:
// wait for what it writes, signal it, then collect the rest. A process still running when the
// object goes is killed, so none outlives its test.
class BackgroundKelvaro {
 public:
  // `environment` adds "NAME=value" entries to the program's environment.
  BackgroundKelvaro(const std::vector<std::string>& args, const std::filesystem::path& configFolder,
                    const std::filesystem::path& logFile, const std::vector<std::string>& environment = {});
  ~BackgroundKelvaro();
  BackgroundKelvaro(const BackgroundKelvaro&) = delete;
  BackgroundKelvaro& operator=(const BackgroundKelvaro&) = delete;

  // Waits until standard error holds `text`; false (after failing the test) at `limit` or when the
  // program ended first.
  bool WaitForErr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(15));
  // What standard output and standard error hold so far.
  std::string Out();
  std::string Err();
  void Signal(int signal);
  // The process's id, while it runs.
  int Pid() const { return pid_; }
  // Waits for the exit and returns everything it wrote; a program still running after `limit` is
  // killed and fails the test.
  ProgramResult Finish(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  // Reads what is there, waiting at most `wait` for something; the bytes read, or -1 once both
  // streams are closed.
  ssize_t pump(std::chrono::milliseconds wait);

  int pid_ = -1;
  int fds_[2] = {-1, -1};  // standard output, standard error
  ProgramResult result_;
};

// A TCP port that is free on every interface now (the kernel picked it and it was let go at once).
int FreePort();

// Waits until something accepts connections on `ipv4`:`port` (at most 10 seconds); the service
// prints its start line before it opens the listener.
bool WaitUntilListening(int port, const char* ipv4 = "127.0.0.1");

}  // namespace kelvaro::test

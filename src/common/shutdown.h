#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelvaro {

// The process-wide stop context of the service. It becomes done at the first SIGINT or SIGTERM once
// CatchSignals() has run, or when StopNotify() or RequestStop() is called. Only one instance may
// catch signals at a time. Thread-safe.
class Shutdown {
 public:
  Shutdown();
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // From now on SIGINT and SIGTERM mark the context done instead of ending the process.
  void CatchSignals();

  // Marks the context done (if it is not yet) and gives SIGINT and SIGTERM back their default
  // effect, so that a further signal ends the process at once. Harmless to call again.
  void StopNotify();

  // Marks the context done without touching signal handling; for tests.
  void RequestStop();

  bool Done() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }

  // Blocks until the context is done.
  void Wait();

 private:
  void watchSignals();
  void restoreDefaultSignals();

  std::stop_source source_;
  std::mutex mutex_;
  std::condition_variable_any doneSignal_;
  bool catching_ = false;  // guarded by mutex_
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace kelvaro

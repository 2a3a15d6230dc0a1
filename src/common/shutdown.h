#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelvaro {

// The process-wide stop context of the service. It becomes done at the first SIGINT or SIGTERM once
// CatchSignals() has run, or when StopNotify() or RequestStop() is called. From CatchSignals() on,
// SIGHUP runs the hangup action (the service reopens its log file) and never ends the process.
// Only one instance may catch signals at a time. Thread-safe.
class Shutdown {
 public:
  Shutdown();
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // From now on SIGINT and SIGTERM mark the context done instead of ending the process, and SIGHUP
  // runs the hangup action, until this object goes.
  void CatchSignals();

  // SIGHUP calls `action` from now on, on the signal watcher's task; an empty action makes SIGHUP do
  // nothing. Returns once a call of the previous action that was running has ended, so that what
  // the previous action used may go away.
  void SetHangupAction(std::function<void()> action);

  // Marks the context done (if it is not yet) and gives SIGINT and SIGTERM back their default
  // effect, so that a further signal ends the process at once. SIGHUP stays caught: a log rotation
  // while the service stops does not end it. Harmless to call again.
  void StopNotify();

  // Marks the context done without touching signal handling; for tests.
  void RequestStop();

  bool Done() const { return source_.stop_requested(); }
  std::stop_token Token() const { return source_.get_token(); }

  // Blocks until the context is done.
  void Wait();

 private:
  void watchSignals();
  void restoreDefaultStopSignals();

  std::stop_source source_;
  std::mutex mutex_;
  std::condition_variable_any doneSignal_;
  bool catching_ = false;  // guarded by mutex_
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
  // Held while the hangup action runs, so that SetHangupAction() can wait for a call to end.
  std::mutex hangupMutex_;
  std::function<void()> hangupAction_;  // guarded by hangupMutex_
};

}  // namespace kelvaro

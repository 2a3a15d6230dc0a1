#include "common/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>

namespace kelvaro {
namespace {

// Signal handlers cannot carry state; the catching instance leaves its pipe here.
std::atomic<int> g_signalPipe{-1};

// What the handler tells the watcher: a stop, a hangup, or (from the destructor) the end.
constexpr char kStopByte = 's';
constexpr char kHangupByte = 'h';
constexpr char kQuitByte = 'q';

void onSignal(int signal) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    const char byte = signal == SIGHUP ? kHangupByte : kStopByte;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

Shutdown::Shutdown() = default;

Shutdown::~Shutdown() {
  bool wasCatching = false;
  {
    const std::scoped_lock lock(mutex_);
    wasCatching = catching_;
  }
  if (wasCatching) restoreDefaultStopSignals();
  if (watcher_.joinable()) {
    setHandler(SIGHUP, SIG_DFL);
    g_signalPipe.store(-1);
    const char byte = kQuitByte;
    [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &byte, 1);
    watcher_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Shutdown::CatchSignals() {
  const std::scoped_lock lock(mutex_);
  if (catching_ || watcher_.joinable()) return;
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  assert(g_signalPipe.load() == -1 && "only one Shutdown may catch signals");
  g_signalPipe.store(pipe_[1]);
  setHandler(SIGINT, onSignal);
  setHandler(SIGTERM, onSignal);
  setHandler(SIGHUP, onSignal);
  catching_ = true;
  watcher_ = std::thread([this] { watchSignals(); });
}

void Shutdown::SetHangupAction(std::function<void()> action) {
  const std::scoped_lock lock(hangupMutex_);
  hangupAction_ = std::move(action);
}

void Shutdown::watchSignals() {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuitByte) return;
    if (byte == kHangupByte) {
      const std::scoped_lock lock(hangupMutex_);
      if (hangupAction_) hangupAction_();
    } else {
      RequestStop();
    }
  }
}

void Shutdown::restoreDefaultStopSignals() {
  setHandler(SIGINT, SIG_DFL);
  setHandler(SIGTERM, SIG_DFL);
}

void Shutdown::StopNotify() {
  RequestStop();
  const std::scoped_lock lock(mutex_);
  if (catching_) {
    restoreDefaultStopSignals();
    catching_ = false;
  }
}

void Shutdown::RequestStop() {
  {
    // Taking the lock orders the stop with a waiter that has just checked the token.
    const std::scoped_lock lock(mutex_);
    source_.request_stop();
  }
  doneSignal_.notify_all();
}

void Shutdown::Wait() {
  std::unique_lock lock(mutex_);
  doneSignal_.wait(lock, [this] { return source_.stop_requested(); });
}

}  // namespace kelvaro

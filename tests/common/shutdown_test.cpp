#include "common/shutdown.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

// The handler the process has for `signal` now.
void (*handlerOf(int signal))(int) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Counts the calls of a hangup action, and lets a test wait for them.
class Hangups {
 public:
  std::function<void()> Action() {
    return [this] {
      {
        const std::scoped_lock lock(mutex_);
        ++calls_;
      }
      called_.notify_all();
    };
  }
  bool WaitFor(int calls) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= calls; });
  }
  int Calls() {
    const std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;  // guarded by mutex_
};

// Signals raised at this test process itself: each test runs in a process of its own.
TEST(ShutdownTest, HangupRunsTheActionAndNeverStopsTheService) {
  Hangups hangups;
  {
    Shutdown shutdown;
    shutdown.CatchSignals();
    shutdown.SetHangupAction(hangups.Action());
    ::raise(SIGHUP);
    ASSERT_TRUE(hangups.WaitFor(1));
    ::raise(SIGHUP);
    ASSERT_TRUE(hangups.WaitFor(2));
    EXPECT_FALSE(shutdown.Done());

    ::raise(SIGTERM);
    shutdown.Wait();
    EXPECT_TRUE(shutdown.Done());

    // After the stop, SIGINT and SIGTERM end the process again, but a log rotation does not.
    shutdown.StopNotify();
    EXPECT_EQ(SIG_DFL, handlerOf(SIGINT));
    EXPECT_EQ(SIG_DFL, handlerOf(SIGTERM));
    EXPECT_NE(SIG_DFL, handlerOf(SIGHUP));
    ::raise(SIGHUP);
    ASSERT_TRUE(hangups.WaitFor(3));
    shutdown.SetHangupAction(nullptr);
    ::raise(SIGHUP);
  }
  // Gone: every signal has its default effect again.
  EXPECT_EQ(SIG_DFL, handlerOf(SIGHUP));
  EXPECT_EQ(3, hangups.Calls());
}

TEST(ShutdownTest, WithoutCatchingSignalsNothingIsInstalled) {
  Shutdown shutdown;
  shutdown.SetHangupAction([] {});
  EXPECT_EQ(SIG_DFL, handlerOf(SIGHUP));
  EXPECT_EQ(SIG_DFL, handlerOf(SIGTERM));
  shutdown.StopNotify();
  EXPECT_TRUE(shutdown.Done());
}

}  // namespace
}  // namespace kelvaro

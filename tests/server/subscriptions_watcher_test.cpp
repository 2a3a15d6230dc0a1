#include "server/subscriptions_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "support/step_clock.h"
#include "support/temp_dir.h"

namespace kelvaro::server {
namespace {

using test::WriteFile;

// Goes with the callback: it is gone once nothing holds the callback any more, that is once the
// watcher's task has ended (or when none was started).
struct CallbackGone {
  std::promise<void> gone;
  ~CallbackGone() { gone.set_value(); }
};

class SubscriptionsWatcherTest : public ::testing::Test {
 protected:
  bool watch() {
    auto token = std::make_shared<CallbackGone>();
    callbackGone_ = token->gone.get_future();
    return watcher_->ObserveFileChanges(stop_.get_token(), path_, [this, token = std::move(token)] { ++calls_; });
  }
  bool taskEnded(std::chrono::seconds limit = std::chrono::seconds(10)) {
    return callbackGone_.wait_for(limit) == std::future_status::ready;
  }
  // Lets the watcher take one look at the file and returns the callbacks so far, once it waits again.
  int round() {
    const size_t waits = clock_.Sleeps().size();
    EXPECT_GE(waits, 1u) << "the watcher is not waiting";
    clock_.Step();
    EXPECT_TRUE(clock_.WaitForSleeps(waits + 1)) << "the watcher did not come round";
    return calls_.load();
  }
  // Puts a file with `content` and modification time `seconds` in place at once, so that the
  // watcher never sees a half-made change.
  void replace(std::string_view content, long seconds) {
    const auto temp = dir_ / "next";
    WriteFile(temp, content);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    std::filesystem::rename(temp, path_);
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "storage.data";
  std::atomic<int> calls_{0};
  std::stop_source stop_;
  std::future<void> callbackGone_;
  test::StepClock clock_;
  std::optional<SubscriptionsWatcher> watcher_{std::in_place, clock_};
};

TEST_F(SubscriptionsWatcherTest, SizeOrTimeChangeCallsBackOnceAndSameSizeAndTimeDoesNot) {
  replace("[1]", 1000);
  ASSERT_TRUE(watch());
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  EXPECT_EQ(0, round());
  replace("[1,2]", 1000);
  EXPECT_EQ(1, round());
  // Same size, other time.
  replace("[3,4]", 2000);
  EXPECT_EQ(2, round());
  // Same size and same time: not a change.
  replace("[5,6]", 2000);
  EXPECT_EQ(2, round());
  // Two changes within one interval: one callback.
  replace("[7]", 3000);
  replace("[8,9,10]", 4000);
  EXPECT_EQ(3, round());
  EXPECT_EQ(3, round());
  for (const auto wait : clock_.Sleeps()) EXPECT_EQ(std::chrono::seconds(1), wait);
}

TEST_F(SubscriptionsWatcherTest, AStatusChangeAloneCallsBackOnlyWhileAskedTo) {
  replace("[1]", 1000);
  ASSERT_TRUE(watch());
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0600));
  EXPECT_EQ(0, round()) << "size and time are unchanged";
  watcher_->AlsoOnStatusChange(true);
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0640));
  EXPECT_EQ(1, round());
  EXPECT_EQ(1, round()) << "once per change";
  // Another file of the same size and time in its place.
  replace("[2]", 1000);
  EXPECT_EQ(2, round());
  watcher_->AlsoOnStatusChange(false);
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  EXPECT_EQ(2, round());
}

TEST_F(SubscriptionsWatcherTest, RemovedFileIsSkippedUntilItComesBack) {
  replace("[1]", 1000);
  ASSERT_TRUE(watch());
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  std::filesystem::remove(path_);
  EXPECT_EQ(0, round());
  EXPECT_EQ(0, round());
  replace("[1]", 3000);
  EXPECT_EQ(1, round());
}

TEST_F(SubscriptionsWatcherTest, MissingFileStartsNothing) {
  EXPECT_FALSE(watch());
  EXPECT_TRUE(taskEnded(std::chrono::seconds(0))) << "a task holds the callback";
  replace("[1]", 1000);
  watcher_.reset();
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_EQ(0, calls_.load());
}

TEST_F(SubscriptionsWatcherTest, TheContextEndsTheTaskAfterItsWait) {
  replace("[1]", 1000);
  ASSERT_TRUE(watch());
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  EXPECT_FALSE(taskEnded(std::chrono::seconds(0)));
  stop_.request_stop();
  // The wait in progress runs out; then the task ends by itself instead of waiting again.
  clock_.Step();
  ASSERT_TRUE(taskEnded());
  EXPECT_EQ(1u, clock_.Sleeps().size());
  EXPECT_EQ(0, calls_.load());
}

TEST_F(SubscriptionsWatcherTest, DestroyingTheWatcherEndsItsWait) {
  replace("[1]", 1000);
  ASSERT_TRUE(watch());
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  // No Step: only the watcher's end can cut the wait short, and the test would hang without it.
  watcher_.reset();
  EXPECT_EQ(1u, clock_.Sleeps().size());
}

}  // namespace
}  // namespace kelvaro::server

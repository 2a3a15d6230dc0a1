#include "server/subscriptions_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro::server {
namespace {

using testing::WriteFile;

class SubscriptionsWatcherTest : public ::testing::Test {
 protected:
  void watch() {
    watcher_.observeFileChanges(stop_.get_token(), path_, [this] { ++calls_; });
  }
  // Waits (boundedly) until the callback count reaches `n`; then a few more intervals for extra calls.
  int settle(int n) {
    for (int i = 0; i < 500 && calls_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return calls_.load();
  }
  void setTime(long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "storage.data";
  std::atomic<int> calls_{0};
  std::stop_source stop_;
  SubscriptionsWatcher watcher_{std::chrono::milliseconds(10)};
};

TEST_F(SubscriptionsWatcherTest, SizeOrTimeChangeCallsBackOnceAndSameSizeAndTimeDoesNot) {
  WriteFile(path_, "[1]");
  setTime(1000);
  watch();
  WriteFile(path_, "[1,2]");
  EXPECT_EQ(1, settle(1));
  // Same size, other time.
  WriteFile(path_, "[3,4]");
  setTime(2000);
  EXPECT_EQ(2, settle(2));
  // Same size and same time: not a change.
  WriteFile(path_, "[5,6]");
  setTime(2000);
  EXPECT_EQ(2, settle(3));
}

TEST_F(SubscriptionsWatcherTest, RemovedFileIsSkippedUntilItComesBack) {
  WriteFile(path_, "[1]");
  setTime(1000);
  watch();
  std::filesystem::remove(path_);
  EXPECT_EQ(0, settle(1));
  WriteFile(path_, "[1]");
  EXPECT_EQ(1, settle(1));
}

TEST_F(SubscriptionsWatcherTest, MissingFileStartsNothingAndTheContextEndsTheTask) {
  watch();
  WriteFile(path_, "[1]");
  EXPECT_EQ(0, settle(1));

  SubscriptionsWatcher other(std::chrono::milliseconds(10));
  std::atomic<int> calls{0};
  other.observeFileChanges(stop_.get_token(), path_, [&] { ++calls; });
  stop_.request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WriteFile(path_, "[1,2,3]");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(0, calls.load());
}

}  // namespace
}  // namespace kelvaro::server

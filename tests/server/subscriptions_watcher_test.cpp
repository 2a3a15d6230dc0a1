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
    watcher_.ObserveFileChanges(stop_.get_token(), path_, [this] { ++calls_; });
  }
  // Waits (boundedly) until the callback count reaches `n`; then a few more intervals for extra calls.
  int settle(int n) {
    for (int i = 0; i < 500 && calls_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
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

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "storage.data";
  std::atomic<int> calls_{0};
  std::stop_source stop_;
  SubscriptionsWatcher watcher_{std::chrono::milliseconds(10)};
};

TEST_F(SubscriptionsWatcherTest, SizeOrTimeChangeCallsBackOnceAndSameSizeAndTimeDoesNot) {
  replace("[1]", 1000);
  watch();
  replace("[1,2]", 1000);
  EXPECT_EQ(1, settle(1));
  // Same size, other time.
  replace("[3,4]", 2000);
  EXPECT_EQ(2, settle(2));
  // Same size and same time: not a change.
  replace("[5,6]", 2000);
  EXPECT_EQ(2, settle(3));
}

TEST_F(SubscriptionsWatcherTest, RemovedFileIsSkippedUntilItComesBack) {
  replace("[1]", 1000);
  watch();
  std::filesystem::remove(path_);
  EXPECT_EQ(0, settle(1));
  replace("[1]", 3000);
  EXPECT_EQ(1, settle(1));
}

TEST_F(SubscriptionsWatcherTest, MissingFileStartsNothingAndTheContextEndsTheTask) {
  watch();
  replace("[1]", 1000);
  EXPECT_EQ(0, settle(1));

  SubscriptionsWatcher other(std::chrono::milliseconds(10));
  std::atomic<int> calls{0};
  other.ObserveFileChanges(stop_.get_token(), path_, [&] { ++calls; });
  stop_.request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  replace("[1,2,3]", 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(0, calls.load());
}

}  // namespace
}  // namespace kelvaro::server

/*
 * Drives a NoticeQueue with notices whose end the test controls, and compares what ran with what
 * was logged. A promise keeps one notice running while the test posts more, waits with a timeout
 * or stops the queue, so the outcome does not depend on how fast the queue's task is. Recording
 * notices append their text to a list shared with that task under a mutex, and the log goes to a
 * string stream. The list is compared once WaitIdle has succeeded, or while a held notice keeps
 * the rest from moving.
 */
#include "server/notify/notice_queue.h"

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/text_sink.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::server::notify {
namespace {

class NoticeQueueTest : public ::testing::Test {
 protected:
  // Returns a copy made under the lock, so a test can compare it while notices may still be
  // appending.
  std::vector<std::string> ran() {
    const std::scoped_lock lock(mutex_);
    return ran_;
  }
  // The text is captured by value because the notice runs after this call has returned. The
  // fixture is captured by pointer, which holds because each queue is a local of the test body and
  // ends before the fixture does.
  NoticeQueue::Notice record(std::string text) {
    return [this, text] {
      const std::scoped_lock lock(mutex_);
      ran_.push_back(text);
    };
  }

  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  std::mutex mutex_;
  std::vector<std::string> ran_;  // guarded by mutex_
};

TEST_F(NoticeQueueTest, NoticesRunInOrderAndAFullQueueDropsTheOldestWaitingOne) {
  // The limit of 2 counts waiting notices, not the running one: with "first" running, "second" and
  // "third" fill the queue and "fourth" pushes out "second".
  NoticeQueue queue(processLog_, 2);
  // The first notice holds the task until the test lets it go; the posts do not wait for it.
  std::promise<void> release;
  std::promise<void> holding;
  queue.Post("first", [&, go = release.get_future().share()] {
    holding.set_value();
    go.wait();
  });
  // Without this wait "first" might still be queued, take one of the two places and be the one
  // dropped.
  holding.get_future().wait();
  queue.Post("second", record("second"));
  queue.Post("third", record("third"));
  queue.Post("fourth", record("fourth"));
  // Checked while "first" is still held: the drop is logged during the post, not when the dropped
  // notice's turn would have come.
  EXPECT_EQ("Operator notice dropped, too many waiting: second\n", test::StripLogPrefixes(log_.str()));
  EXPECT_TRUE(ran().empty());

  release.set_value();
  ASSERT_TRUE(queue.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"third", "fourth"}), ran());
  queue.Post("fifth", record("fifth"));
  ASSERT_TRUE(queue.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"third", "fourth", "fifth"}), ran());
}

TEST_F(NoticeQueueTest, WaitIdleGivesUpWhileANoticeIsStillRunning) {
  std::promise<void> release;
  NoticeQueue queue(processLog_);
  queue.Post("slow", [go = release.get_future().share()] { go.wait(); });
  // The notice cannot end before the promise is set, so the 20 ms must run out however fast the
  // machine is.
  EXPECT_FALSE(queue.WaitIdle(std::chrono::milliseconds(20)));
  release.set_value();
  // A wait that gave up leaves the notice in place, and a later wait still sees it finish.
  EXPECT_TRUE(queue.WaitIdle(std::chrono::seconds(10)));
}

TEST_F(NoticeQueueTest, EachLaneGoesOnByItselfAndAtStopEachNoticeLeftIsNamedOnce) {
  NoticeQueue queue(processLog_);
  std::promise<void> release;
  // Shared, so one set_value lets go both the report wait and the first mail.
  const std::shared_future<void> released = release.get_future().share();
  // A wait for error reports is no notice to the operators: cut short at stop, it is not named.
  queue.Post("report wait", [released] { released.wait(); });
  queue.Post("first subject", "first text",
             {{NoticeLane::kEmail, [released] { released.wait(); }},
              {NoticeLane::kPush, record("first push")}});
  queue.Post("second subject", "second text",
             {{NoticeLane::kEmail, record("second mail")}, {NoticeLane::kPush, record("second push")}});
  // The push lane does not wait for the e-mail lane, held by the first notice.
  for (int i = 0; i < 1000 && ran().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((std::vector<std::string>{"first push", "second push"}), ran());
  EXPECT_FALSE(queue.WaitIdle(std::chrono::milliseconds(20)));

  // "first subject" is named although its push already ran, because its mail is still held.
  // "second subject" has only its mail left, and the third, posted after the stop, is named at
  // once instead of being run.
  queue.AbandonAtStop();
  queue.Post("third subject", "third text", {{NoticeLane::kPush, record("third push")}});
  EXPECT_EQ("Operator notice abandoned at stop - first subject\n"
            "Operator notice abandoned at stop - second subject\n"
            "Operator notice abandoned at stop - third subject\n",
            test::StripLogPrefixes(log_.str()));
  release.set_value();
  ASSERT_TRUE(queue.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"first push", "second push"}), ran()) << "nothing runs after the stop";
}

}  // namespace
}  // namespace kelvaro::server::notify

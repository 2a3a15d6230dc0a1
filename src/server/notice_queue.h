#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/process_log.h"

namespace kelvaro::server {

// How many operator notices may wait for their turn; beyond this the oldest waiting one goes.
inline constexpr size_t kNoticeQueueLimit = 32;

// Sends operator notices (e-mail, push, the wait for error reports to leave) one after another, in
// the order they were posted, on a task of its own, so that whoever raises a notice goes on at
// once. At most `limit` notices wait; posting to a full queue drops the oldest waiting notice and
// writes "Operator notice dropped, too many waiting: " and its text to the process log. Made by the
// service (one per run) and by tests; thread-safe.
class NoticeQueue {
 public:
  using Notice = std::function<void()>;

  explicit NoticeQueue(ProcessLog& log, size_t limit = kNoticeQueueLimit);
  // Lets the notice in progress end; notices still waiting are dropped.
  ~NoticeQueue();
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // Queues `notice`; `text` names it in the log line should it be dropped. Never blocks.
  void Post(std::string text, Notice notice);
  // Waits until every notice posted so far has run, or `limit` has passed; true when all ran.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct entry {
    std::string text;
    Notice notice;
  };
  void run(std::stop_token stop);

  ProcessLog& log_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<entry> waiting_;  // guarded by mutex_
  bool running_ = false;       // guarded by mutex_: the worker is sending one notice
  std::jthread worker_;        // last: starts once everything above exists
};

}  // namespace kelvaro::server

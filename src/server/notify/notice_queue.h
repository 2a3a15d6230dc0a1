#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/process_log.h"

namespace kelvaro::server::notify {

// How many parts of operator notices may wait in one lane; beyond this the oldest waiting one goes.
inline constexpr size_t kNoticeQueueLimit = 32;

// The lanes of the notice queue: each channel goes out on a task of its own, so that a hung SMTP
// server holds up neither the push messages nor the wait for error reports.
enum class NoticeLane : uint8_t { kReports, kEmail, kPush };
inline constexpr size_t kNoticeLaneCount = 3;

// Sends operator notices on tasks of their own, so that whoever raises a notice goes on at once. A
// notice has a part per channel (e-mail, push, the wait for its error report to leave); each part
// goes out in its lane, in the order the notices were posted, whatever the other lanes do. At most
// `limit` parts wait in a lane; posting to a full lane drops its oldest waiting part and writes
// "Operator notice dropped, too many waiting: " and that notice's text to the process log. At stop,
// every notice not wholly sent is named in the log (see AbandonAtStop). Made by the service (one
// per run) and by tests; thread-safe.
class NoticeQueue {
 public:
  using Notice = std::function<void()>;
  struct Part {
    NoticeLane lane;
    Notice send;
  };

  explicit NoticeQueue(ProcessLog& log, size_t limit = kNoticeQueueLimit);
  // Lets the parts in progress end; parts still waiting are dropped.
  ~NoticeQueue();
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // Queues the parts of one notice. `subject` names the notice should it be abandoned at stop, `text`
  // should a part of it be dropped. Never blocks.
  void Post(std::string subject, std::string text, std::vector<Part> parts);
  // Queues `notice` in the reports lane; `text` names it in either log line. Never blocks.
  void Post(std::string text, Notice notice);
  // Waits until every part posted so far has run, or `limit` has passed; true when all ran.
  bool WaitIdle(std::chrono::milliseconds limit);
  // For the end of the stop's grace: drops every waiting part and writes "Operator notice abandoned
  // at stop - <subject>" once for each notice of which an e-mail or push part is waiting or still in
  // progress, in the order they were posted (a wait for error reports is dropped without a word). A
  // notice posted afterwards is not queued but named in the same way.
  void AbandonAtStop();

 private:
  struct entry {
    uint64_t notice;  // which notice the part belongs to
    std::string subject;
    std::string text;
    Notice send;
  };
  struct lane {
    std::deque<entry> waiting;
    std::optional<entry> running;  // the part being sent, its `send` already moved out
    std::jthread worker;
  };
  void run(lane& own, std::stop_token stop);
  bool idle() const;  // with mutex_ held

  ProcessLog& log_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t posted_ = 0;   // guarded by mutex_: notices posted so far
  bool stopped_ = false;  // guarded by mutex_: AbandonAtStop has run
  std::array<lane, kNoticeLaneCount> lanes_;  // guarded by mutex_, but for the workers; last
};

}  // namespace kelvaro::server::notify

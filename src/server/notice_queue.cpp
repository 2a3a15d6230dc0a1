/*
 * Runs posted notices one at a time on worker_, in posting order. Post() puts an entry in
 * waiting_, run() takes it out and calls it unlocked, and WaitIdle() watches for an empty queue
 * with running_ false. mutex_ guards both, and changed_ wakes poster, worker and waiter alike.
 */
#include "server/notice_queue.h"

#include <optional>

namespace kelvaro::server {

NoticeQueue::NoticeQueue(ProcessLog& log, size_t limit)
    : log_(log), limit_(limit > 0 ? limit : 1), worker_([this](std::stop_token stop) { run(stop); }) {}

NoticeQueue::~NoticeQueue() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void NoticeQueue::Post(std::string text, Notice notice) {
  std::optional<std::string> dropped;
  {
    const std::scoped_lock lock(mutex_);
    if (waiting_.size() >= limit_) {
      dropped = std::move(waiting_.front().text);
      waiting_.pop_front();
    }
    waiting_.push_back({std::move(text), std::move(notice)});
  }
  changed_.notify_all();
  if (dropped) log_.Write("Operator notice dropped, too many waiting: " + *dropped);
}

bool NoticeQueue::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return waiting_.empty() && !running_; });
}

void NoticeQueue::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // After a stop request wait() returns the predicate's value, which is true while notices still
    // wait; the second test makes the worker leave those unsent.
    if (!changed_.wait(lock, stop, [this] { return !waiting_.empty(); }) || stop.stop_requested()) return;
    entry next = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    lock.unlock();
    next.notice();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvaro::server

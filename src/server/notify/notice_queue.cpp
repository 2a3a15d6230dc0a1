/*
 * Sends the parts of each notice on one worker per lane. Post() gives a notice its number and puts
 * its parts into their lanes; run() moves the front part to `running`, calls it without the lock
 * and clears it. WaitIdle() needs every lane empty and at rest. AbandonAtStop() sets stopped_,
 * after which Post() queues nothing. All lanes share mutex_ and changed_.
 */
#include "server/notify/notice_queue.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kelvaro::server::notify {
namespace {

// E-mail and push reach the operators; a wait for error reports to leave does not, and cutting it
// short loses nothing that the log should name.
bool reachesOperators(NoticeLane lane) { return lane != NoticeLane::kReports; }

}  // namespace

NoticeQueue::NoticeQueue(ProcessLog& log, size_t limit) : log_(log), limit_(limit > 0 ? limit : 1) {
  // Started once everything they use exists.
  for (lane& own : lanes_) own.worker = std::jthread([this, &own](std::stop_token stop) { run(own, stop); });
}

NoticeQueue::~NoticeQueue() {
  // Every worker is asked to stop before the first join, so the parts in progress end side by side
  // and the wait is that of the slowest, not the sum.
  for (lane& own : lanes_) own.worker.request_stop();
  for (lane& own : lanes_) {
    if (own.worker.joinable()) own.worker.join();
  }
}

void NoticeQueue::Post(std::string subject, std::string text, std::vector<Part> parts) {
  std::vector<std::string> dropped;
  bool tooLate = false;
  {
    const std::scoped_lock lock(mutex_);
    // Worked out before the parts are cleared, since it depends on their lanes.
    tooLate = stopped_ && std::ranges::any_of(parts, [](const Part& part) { return reachesOperators(part.lane); });
    if (stopped_) parts.clear();
    // All parts of a notice carry this number, so AbandonAtStop() can name a notice once though
    // both its e-mail and its push are waiting.
    const uint64_t notice = ++posted_;
    for (Part& part : parts) {
      lane& own = lanes_[static_cast<size_t>(part.lane)];
      if (own.waiting.size() >= limit_) {
        dropped.push_back(std::move(own.waiting.front().text));
        own.waiting.pop_front();
      }
      own.waiting.push_back({notice, subject, text, std::move(part.send)});
    }
  }
  if (tooLate) {
    // The stop's grace is over: nothing is sent any more, but the operators' log says what was not.
    log_.Write("Operator notice abandoned at stop - " + subject);
    return;
  }
  // The workers and WaitIdle() wait on the same condition for different things; notify_one could
  // wake one that has no use for the change.
  changed_.notify_all();
  for (const std::string& name : dropped) log_.Write("Operator notice dropped, too many waiting: " + name);
}

void NoticeQueue::Post(std::string text, Notice notice) {
  std::string subject = text;
  std::vector<Part> parts;
  parts.push_back({NoticeLane::kReports, std::move(notice)});
  Post(std::move(subject), std::move(text), std::move(parts));
}

bool NoticeQueue::idle() const {
  for (const lane& own : lanes_) {
    if (!own.waiting.empty() || own.running) return false;
  }
  return true;
}

bool NoticeQueue::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return idle(); });
}

void NoticeQueue::AbandonAtStop() {
  std::map<uint64_t, std::string> abandoned;  // by notice, so in posting order and once each
  {
    const std::scoped_lock lock(mutex_);
    stopped_ = true;
    for (size_t i = 0; i < lanes_.size(); ++i) {
      lane& own = lanes_[i];
      if (reachesOperators(static_cast<NoticeLane>(i))) {
        if (own.running) abandoned.emplace(own.running->notice, own.running->subject);
        for (const entry& waiting : own.waiting) abandoned.emplace(waiting.notice, waiting.subject);
      }
      own.waiting.clear();
    }
  }
  changed_.notify_all();
  for (const auto& [notice, subject] : abandoned) log_.Write("Operator notice abandoned at stop - " + subject);
}

void NoticeQueue::run(lane& own, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&own] { return !own.waiting.empty(); }) || stop.stop_requested()) return;
    own.running = std::move(own.waiting.front());
    own.waiting.pop_front();
    // The callable is moved out so that it can run unlocked, while number and subject stay in
    // `running` for AbandonAtStop() to read. It must not throw: an exception leaving a thread's
    // function ends the program.
    const Notice send = std::move(own.running->send);
    lock.unlock();
    send();
    lock.lock();
    own.running.reset();
    changed_.notify_all();
  }
}

}  // namespace kelvaro::server::notify

/*
 * Numbers each change and writes while changes_ is ahead of done_. Changed() raises the first and
 * wakes the task, or writes in place when no task could start. writeOnce() takes a snapshot,
 * stores it, reports the result and only then raises done_, which releases the waiters.
 */
#include "server/memory/memory_writer.h"

#include <utility>

namespace kelvaro::server::memory {

MemoryWriter::MemoryWriter(Deps deps) : deps_(std::move(deps)) {}

MemoryWriter::~MemoryWriter() {
  {
    const std::scoped_lock lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

uint64_t MemoryWriter::Changed() {
  uint64_t change = 0;
  bool start = false;
  {
    const std::scoped_lock lock(mutex_);
    change = ++changes_;
    start = !started_;
    started_ = true;
  }
  if (start) {
    auto started = deps_.tasks.Start([this] { run(); });
    const std::scoped_lock lock(mutex_);
    if (started) {
      task_ = std::move(*started);
    } else {
      onCaller_ = true;
    }
  }
  bool onCaller = false;
  {
    const std::scoped_lock lock(mutex_);
    onCaller = onCaller_;
  }
  if (onCaller) {
    writeOnce(change);
  } else {
    wake_.notify_one();
  }
  return change;
}

bool MemoryWriter::WaitWritten(uint64_t change, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [&] { return done_ >= change; });
}

bool MemoryWriter::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline, [&] { return done_ >= changes_ && !writing_; });
}

void MemoryWriter::Drop() {
  std::unique_lock lock(mutex_);
  // Set before the wait, which releases the lock: the task then finds nothing due once the current
  // write ends.
  done_ = changes_;
  ended_.wait(lock, [&] { return !writing_; });
  ended_.notify_all();
}

void MemoryWriter::run() {
  for (;;) {
    uint64_t change = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || changes_ > done_; });
      if (closing_) return;
      // Taking the newest number lets one write cover a burst: with done_ at 3 and changes_ at 6,
      // it moves done_ to 6, and a change 7 made meanwhile brings another write.
      change = changes_;
    }
    writeOnce(change);
  }
}

void MemoryWriter::writeOnce(uint64_t change) {
  {
    std::unique_lock lock(mutex_);
    // One write at a time: a caller without the task may meet another caller's write.
    ended_.wait(lock, [&] { return !writing_; });
    if (done_ >= change) return;
    writing_ = true;
  }
  const state::AlertMemory memory = deps_.snapshot();
  const Result<void> result = deps_.store.Write(memory);
  deps_.written(memory, result);
  {
    const std::scoped_lock lock(mutex_);
    writing_ = false;
    // Drop() may have moved done_ past `change` during the write, and it must not go back.
    if (done_ < change) done_ = change;
  }
  ended_.notify_all();
}

}  // namespace kelvaro::server::memory

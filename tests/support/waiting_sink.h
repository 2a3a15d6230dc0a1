#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text_sink.h"

#include "support/text.h"

namespace kelvaro::test {

// A sink that keeps everything written to it and lets a test wait until a text has arrived, for
// output written by other tasks. Thread-safe.
class WaitingSink final : public TextSink {
 public:
  void Write(std::string_view text) override {
    {
      const std::scoped_lock lock(mutex_);
      text_.append(text);
    }
    changed_.notify_all();
  }

  std::string Text() const {
    const std::scoped_lock lock(mutex_);
    return text_;
  }

  // Waits until `needle` occurs at least `count` times; false after `limit`.
  bool WaitFor(std::string_view needle, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return CountOf(text_, needle) >= count; });
  }

 private:

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;  // guarded by mutex_
};

}  // namespace kelvaro::test

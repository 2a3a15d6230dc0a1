#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/text_sink.h"

namespace kelvaro::testing {

// Collects what is written, for tests that read it while other tasks still write. Thread-safe.
class StringSink final : public TextSink {
 public:
  void Write(std::string_view text) override {
    const std::scoped_lock lock(mutex_);
    text_.append(text);
  }
  std::string Text() const {
    const std::scoped_lock lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace kelvaro::testing

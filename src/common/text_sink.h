#pragma once

#include <iosfwd>
#include <string_view>

namespace kelvaro {

// Where whole pieces of text go: standard error, the log file, or a string stream in tests.
// A sink does no locking of its own; its owner (ProcessLog, the console) serializes writes.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Writes the whole piece; errors are ignored, as a log or console has nowhere to report them.
  virtual void Write(std::string_view text) = 0;
};

// Writes each piece with as few write(2) calls as the kernel allows (one, for ordinary lines), so a
// line reaches the file at once and lines of several processes appending to one file do not mix.
class FdSink final : public TextSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;
  int Fd() const { return fd_; }

 private:
  const int fd_;
};

// Appends each piece to a stream; for tests.
class StreamSink final : public TextSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void Write(std::string_view text) override;

 private:
  std::ostream& out_;
};

}  // namespace kelvaro

#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelvaro {

// A failure, carrying the human-readable text that is shown, logged and reported as it stands.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// A value or the error that prevented it; Result<void> is "none or an error".
template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(Error(text));`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace kelvaro

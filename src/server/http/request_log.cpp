#include "server/http/request_log.h"

#include "common/text/printable.h"

namespace kelvaro::server::http {

std::string LoggedText(std::string_view text) {
  std::string out;
  size_t taken = 0;
  for (; taken < text.size(); ++taken) {
    // Byte by byte, so that an escape is kept or dropped whole.
    const std::string piece = PrintableText(text.substr(taken, 1));
    if (out.size() + piece.size() > kMaxLoggedText) break;
    out += piece;
  }
  if (taken == text.size()) return out;
  // A UTF-8 character that the cut would split goes whole: drop its bytes already taken.
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (continuation(text[taken])) {
    while (!out.empty() && continuation(out.back())) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  }
  return out + std::string(kCutMark);
}

uint64_t RequestLogBudget::TakeUnlogged(TimePoint now) {
  if (unlogged_ == 0 || now - secondStart_ < std::chrono::seconds(1)) return 0;
  const uint64_t count = unlogged_;
  unlogged_ = 0;
  return count;
}

bool RequestLogBudget::Admit(TimePoint now) {
  if (now - secondStart_ >= std::chrono::seconds(1)) {
    secondStart_ = now;
    logged_ = 0;
  }
  if (logged_ < linesPerSecond_) {
    ++logged_;
    return true;
  }
  ++unlogged_;
  return false;
}

std::string UnloggedLine(uint64_t count) { return std::to_string(count) + " requests not logged"; }

}  // namespace kelvaro::server::http

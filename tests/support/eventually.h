#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelvaro::test {

// True once `holds` is true, asked every 20 ms for at most `limit` (and once more at its end).
inline bool Eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return holds();
}

}  // namespace kelvaro::test

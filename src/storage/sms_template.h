#pragma once

#include <string>

namespace kelvaro::storage {

// One SMS text that subscriptions send.
struct SmsTemplate {
  std::string Name;
  // The sender name of the provider that was first when the template was added.
  std::string Title;
  std::string Message;

  friend bool operator==(const SmsTemplate&, const SmsTemplate&) = default;
};

}  // namespace kelvaro::storage

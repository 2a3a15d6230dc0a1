#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "restapi/utils.h"
#include "settings/settings.h"

namespace kelvaro::server::notify {

// One tag word that the push server shows with a message.
using PushNotificationTag = std::string;

// A message for the operators' push channel.
struct PushNotification {
  std::string Title;
  std::string Message;
  std::string Priority;
  std::vector<PushNotificationTag> Tags;

  // Publishes the message to PUSH_NOTIFICATION_CHANNEL on the push server. Fails with "push
  // notification channel is empty" (nothing sent), the request layer's error, the reply's decoding
  // error, or "no push notification received" when the reply carries no id.
  [[nodiscard]] Result<void> Send(const settings::Settings& settings, const restapi::RestClient& rest) const;
  // The tags joined by "," without spaces.
  std::string TagsToString() const;
};

// An urgent error notice: priority "urgent", tags "warning" and "skull".
PushNotification NewPushNotificationUrgentError(std::string title, std::string message);

}  // namespace kelvaro::server::notify

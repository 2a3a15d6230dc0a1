/*
 * Publishes a message to the push channel by one POST: the message is the body, while title,
 * priority and tags travel as headers. Send() counts it as delivered when the reply decodes and
 * carries an id, not on the HTTP exchange alone.
 */
#include "server/notify/push_notification_sender.h"

#include "common/wire/json.h"

namespace kelvaro::server::notify {
namespace {

// The push server's reply; only Id is used, the other fields are checked for their types.
struct pushResponse {
  std::string Id;
  int64_t Time = 0;
  int64_t Expires = 0;
  std::string Event;
  std::string Topic;
  std::string Title;
  std::string Message;
  int64_t Priority = 0;
  std::optional<std::vector<std::string>> Tags;
};

Result<pushResponse> decodeResponse(const std::string& body) {
  const auto document = json::ParseObject(body, "pushResponse");
  if (!document) return std::unexpected(document.error());
  pushResponse r;
  const json::Json& d = *document;
  // The braces run all nine reads before the loop looks at the first result; the error returned is
  // the first in this order, so with both "id" and "time" wrong the one for "id" is given.
  for (auto result : {json::ReadString(d, "id", r.Id), json::ReadInt64(d, "time", r.Time),
                      json::ReadInt64(d, "expires", r.Expires), json::ReadString(d, "event", r.Event),
                      json::ReadString(d, "topic", r.Topic), json::ReadString(d, "title", r.Title),
                      json::ReadString(d, "message", r.Message), json::ReadInt64(d, "priority", r.Priority),
                      json::ReadStringList(d, "tags", r.Tags)}) {
    if (!result) return std::unexpected(result.error());
  }
  return r;
}

}  // namespace

PushNotification NewPushNotificationUrgentError(std::string title, std::string message) {
  return PushNotification{std::move(title), std::move(message), "urgent", {"warning", "skull"}};
}

std::string PushNotification::TagsToString() const {
  std::string joined;
  for (const PushNotificationTag& tag : Tags) {
    // The comma goes in before each tag but the first: {"warning", "skull"} grows from "warning"
    // to "warning,skull", and an empty list gives "".
    if (!joined.empty()) joined += ",";
    joined += tag;
  }
  return joined;
}

Result<void> PushNotification::Send(const settings::Settings& settings, const restapi::RestClient& rest) const {
  const std::string& channel = settings.PushNotificationChannel();
  if (channel.empty()) return Fail("push notification channel is empty");
  // Base URL and channel are joined with nothing between them, so a slash has to come from one of
  // the two settings.
  auto request = restapi::NewRequest("POST", settings.PushNotificationBaseUrl() + channel, Message);
  if (!request) return std::unexpected(request.error());
  request->headers.Add("Title", Title);
  request->headers.Add("Priority", Priority);
  request->headers.Add("Tags", TagsToString());
  request->peer = Peer::kPush;
  const auto body = rest.DoRequest(*request);
  if (!body) return std::unexpected(body.error());
  const auto reply = decodeResponse(*body);
  if (!reply) return std::unexpected(reply.error());
  // Id starts out empty, so a reply that decodes without filling it ends here as well.
  if (reply->Id.empty()) return Fail("no push notification received");
  return {};
}

}  // namespace kelvaro::server::notify

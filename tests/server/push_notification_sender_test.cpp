/*
 * Sends push notifications to a fake push server and checks both directions: the HTTP request that
 * goes out, and how the reply decides between success and an error. A test scripts the reply for
 * POST /alerts, calls send() and then reads the returned Result or the requests the fake recorded.
 * The channel in the settings becomes the request path, so the scripted path has to match the name
 * given to configure().
 */
#include "server/push_notification_sender.h"

#include <gtest/gtest.h>

#include "server/service_fixture.h"

namespace kelvaro::server {
namespace {

using testing::CannedReply;

class PushTest : public testing::ServiceFixture {
 protected:
  void SetUp() override { configure("PUSH_NOTIFICATION_CHANNEL = \"alerts\"\n"); }
  Result<void> send(const PushNotification& push) { return push.Send(settings_, rest_); }
};

TEST_F(PushTest, UrgentNoticeGoesToTheChannelWithItsHeaders) {
  // The reply carries fields beyond the id, one of them an object, and the send still succeeds.
  push_.Reply("POST", "/alerts", {200, R"({"id":"abc","time":1,"expires":2,"event":"message","topic":"alerts",
    "title":"t","message":"m","priority":5,"tags":["warning"],"extra":{"x":1}})"});
  ASSERT_TRUE(send(NewPushNotificationUrgentError("Kelvaro - Sms Gateway API failure",
                                                  "There are no sms providers to use anymore!!!")));
  const auto request = push_.Requests().at(0);
  EXPECT_EQ("/alerts", request.target);
  EXPECT_EQ("There are no sms providers to use anymore!!!", request.body);
  EXPECT_EQ(std::vector<std::string>{"Kelvaro - Sms Gateway API failure"}, request.HeaderValues("Title"));
  EXPECT_EQ(std::vector<std::string>{"urgent"}, request.HeaderValues("Priority"));
  EXPECT_EQ(std::vector<std::string>{"warning,skull"}, request.HeaderValues("Tags"));
  EXPECT_EQ(std::vector<std::string>{"application/json"}, request.HeaderValues("Content-Type"));
  EXPECT_EQ(std::vector<std::string>{"no-store"}, request.HeaderValues("Cache-Control"));
}

TEST_F(PushTest, ReplyRules) {
  struct Case {
    CannedReply reply;
    std::string error;  // empty: success
  };
  // Status and id decide: 200 with a non-empty id succeeds, 200 with a missing or empty id gives
  // the fixed text, and a 429 passes its body through unchanged as the error.
  const Case cases[] = {
      {{200, R"({"id":"x"})"}, ""},
      {{200, R"({"event":"message"})"}, "no push notification received"},
      {{200, R"({"id":""})"}, "no push notification received"},
      {{429, R"({"code":42901,"error":"limit reached"})"}, R"({"code":42901,"error":"limit reached"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    push_.Reply("POST", "/alerts", c.reply);
    const auto result = send(NewPushNotificationUrgentError("s", "m"));
    EXPECT_EQ(c.error.empty(), result.has_value());
    if (!result) EXPECT_EQ(c.error, result.error().Message());
  }
  // Not JSON, or a field of another type: the decoder's error, not the missing id.
  for (const char* body : {"", "<html>", R"({"id":"x","priority":"high"})"}) {
    SCOPED_TRACE(body);
    push_.Reply("POST", "/alerts", {200, body});
    const auto result = send(NewPushNotificationUrgentError("s", "m"));
    ASSERT_FALSE(result);
    EXPECT_NE("no push notification received", result.error().Message());
  }
}

TEST_F(PushTest, EmptyChannelSendsNothingAndTagsJoinWithoutSpaces) {
  configure("");
  const auto result = send(NewPushNotificationUrgentError("s", "m"));
  ASSERT_FALSE(result);
  EXPECT_EQ("push notification channel is empty", result.error().Message());
  // The channel is checked before the request is made, so the fake has recorded nothing.
  EXPECT_TRUE(push_.Requests().empty());

  configure("PUSH_NOTIFICATION_CHANNEL = \"alerts\"\n");
  push_.Reply("POST", "/alerts", {200, R"({"id":"x"})"});
  ASSERT_TRUE(send(PushNotification{"t", "m", "", {}}));
  // With no tags the header is still sent, once and empty; a left-out header would not equal this
  // one-element list.
  EXPECT_EQ(std::vector<std::string>{""}, push_.Requests().back().HeaderValues("Tags"));
  EXPECT_EQ("warning", (PushNotification{"t", "m", "urgent", {"warning"}}).tagsToString());
}

}  // namespace
}  // namespace kelvaro::server

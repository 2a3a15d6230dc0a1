/*
 * Sends push notifications through the fixture's REST client and checks both directions: the
 * request line, headers and body that go out, and how each reply turns into success or an error
 * text. Most tests can a reply in the fixture's HTTP fake and then read back the recorded request.
 * Headers with empty values need the raw bytes, so one test runs its own one-shot socket server on
 * a thread.
 */
#include "server/notify/push_notification_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace kelvaro::server::notify {
namespace {

using test::CannedReply;

class PushTest : public test::ServiceFixture {
 protected:
  // Gives each test a channel; a test that needs other settings calls configure again.
  void SetUp() override { configure("PUSH_NOTIFICATION_CHANNEL = \"alerts\"\n"); }
  Result<void> send(const PushNotification& push) { return push.Send(settings_, rest_); }
};

TEST_F(PushTest, UrgentNoticeGoesToTheChannelWithItsHeaders) {
  // The reply carries fields beyond the id, a nested object among them, and none of them may make
  // the send fail.
  push_.Reply("POST", "/alerts", {200, R"({"id":"abc","time":1,"expires":2,"event":"message","topic":"alerts",
    "title":"t","message":"m","priority":5,"tags":["warning"],"extra":{"x":1}})"});
  ASSERT_TRUE(send(NewPushNotificationUrgentError("Kelvaro - Sms Gateway API failure",
                                                  "There are no sms providers to use anymore!!!")));
  const auto request = push_.Requests().at(0);
  EXPECT_EQ("/alerts", request.target);
  EXPECT_EQ("There are no sms providers to use anymore!!!", request.body);
  // Comparing the whole list of values also proves that the header was sent once, not repeated.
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
  // A 200 counts as success only with a non-empty id. For another status the reply body,
  // unchanged, becomes the error text, as in the 429 row.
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
    if (!result) {
      EXPECT_EQ(c.error, result.error().Message());
    }
  }
  // Not JSON, or a field of another type: the decoder's error, not the missing id.
  for (const char* body : {"", "<html>", R"({"id":"x","priority":"high"})"}) {
    SCOPED_TRACE(body);
    push_.Reply("POST", "/alerts", {200, body});
    const auto result = send(NewPushNotificationUrgentError("s", "m"));
    ASSERT_FALSE(result);
    // Only the difference from the missing-id error is checked, so the decoder may word its own
    // message freely.
    EXPECT_NE("no push notification received", result.error().Message());
  }
}

TEST_F(PushTest, EmptyChannelSendsNothingAndTagsJoinWithoutSpaces) {
  // Replaces the settings from SetUp with ones that name no channel.
  configure("");
  const auto result = send(NewPushNotificationUrgentError("s", "m"));
  ASSERT_FALSE(result);
  EXPECT_EQ("push notification channel is empty", result.error().Message());
  EXPECT_TRUE(push_.Requests().empty());

  // The HTTP fake drops headers without a value, so read this request off a bare socket.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname reads it back for the base URL
  // below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 1);
  std::string wire;
  // Accepting needs a thread of its own, since Send blocks until the reply arrives.
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    // TCP may deliver the request in pieces, so reading goes on until the blank line and the
    // one-byte body "m" are both in.
    while (wire.find("\r\n\r\nm") == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      wire.append(buffer, static_cast<size_t>(n));
    }
    // Content-Length 10 is the exact size of {"id":"x"}.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"id\":\"x\"}";
    [[maybe_unused]] const ssize_t written = ::write(connection, reply.data(), reply.size());
    ::close(connection);
  });
  configure("PUSH_NOTIFICATION_CHANNEL = \"alerts\"\nPUSH_NOTIFICATION_BASE_URL = \"http://127.0.0.1:" +
            std::to_string(ntohs(address.sin_port)) + "/\"\n");
  const auto sent = send(PushNotification{"t", "m", "", {}});
  // The join comes before wire is read: until then the server thread may still be writing to it.
  server.join();
  ::close(listener);
  EXPECT_TRUE(sent);
  // An empty tag list and an empty priority still go out as headers, with nothing, not even a
  // space, between the colon and the line end.
  EXPECT_NE(std::string::npos, wire.find("\r\nTags:\r\n")) << wire;
  EXPECT_NE(std::string::npos, wire.find("\r\nPriority:\r\n")) << wire;
  EXPECT_EQ("warning", (PushNotification{"t", "m", "urgent", {"warning"}}).TagsToString());
}

}  // namespace
}  // namespace kelvaro::server::notify

/*
 * Exercises the TurboSMS client against a fake server: sending, per-recipient results, delivery
 * status and balance. HTTP 200 is not enough here, since the JSON body carries its own
 * response_code, and the client judges success by that code, which reads as 0 when absent. An
 * accepted send can still hold refused recipients, so success and the lists of accepted and
 * refused numbers are checked separately. Sends are logged without the key; status and balance
 * requests stay out of the log.
 */
#include "restapi/smsapi/turbosms/turbo_sms_api.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::restapi::smsapi::turbosms {
namespace {

using test::CannedReply;
using test::FakeHttpServer;

class TurboSmsApiTest : public ::testing::Test {
 protected:
  // The log searches below match text right after a line break, so they use this form and not the
  // raw log_.
  std::string logText() const { return test::StripLogPrefixes(log_.str()); }

  FakeHttpServer server_;
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  RestClient rest_{processLog_};
  // The key text is distinctive, so one search of the log is enough to show whether it leaked.
  const settings::SmsProvider provider_{"turbosms", 1, "Kelvaro", "turbo-secret-key", std::nullopt};
  TurboSmsApi api_{rest_, server_.BaseUrl(), provider_};
};

TEST_F(TurboSmsApiTest, SendPostsOneRequestWithAllPhonesAndLogsItWithoutTheKey) {
  server_.Reply("POST", "/message/send.json", {200, R"({"response_code":0,"response_status":"OK"})"});
  const auto sent = api_.SendSms({"0501234567", "0671234567", "380931234567"}, "Тривога <1> & \"все\"");
  ASSERT_TRUE(sent) << sent.error().Message();

  // Three phones must go out in a single request; one request per phone would fail here.
  ASSERT_EQ(1u, server_.Requests().size());
  const auto request = server_.Requests()[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/message/send.json", request.target);
  const std::string body =
      R"({"recipients":["0501234567","0671234567","380931234567"],"sms":{"sender":"Kelvaro",)"
      R"("text":"Тривога \u003c1\u003e \u0026 \"все\""}})";
  EXPECT_EQ(body, request.body);
  EXPECT_EQ(std::vector<std::string>{"Bearer turbo-secret-key"}, request.HeaderValues("Authorization"));
  EXPECT_EQ(std::vector<std::string>{"application/json"}, request.HeaderValues("Accept"));
  EXPECT_EQ(std::vector<std::string>{"application/json"}, request.HeaderValues("Content-Type"));
  EXPECT_EQ(std::vector<std::string>{"no-store"}, request.HeaderValues("Cache-Control"));

  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("-----> POST " + server_.BaseUrl() + "/message/send.json\n")) << log;
  // The logged body stands in one extra pair of braces, so the line begins with two of them and is
  // not valid JSON itself.
  EXPECT_NE(std::string::npos, log.find("\n{" + body + "}\n")) << log;
  EXPECT_NE(std::string::npos, log.find("<----- 200 OK " + server_.BaseUrl() + "/message/send.json\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("turbo-secret-key")) << log;
}

TEST_F(TurboSmsApiTest, SendSucceedsExactlyForTheAcceptedCodes) {
  struct Case {
    CannedReply reply;
    bool ok;
    std::string error;
  };
  // Codes 0 and 800 to 803 are successes; 804, 1 and 103 are not. With 800 the send succeeds even
  // though its one record was refused with 406: that shows in the refused list and not as a
  // failure. A failing code without a status text, as 103 here, gives an error with an empty
  // message, so callers must test the result and not the text.
  const Case cases[] = {
      {{200, R"({"response_code":0,"response_status":"OK"})"}, true, ""},
      {{200, R"({"response_code":800,"response_status":"SUCCESS_MESSAGE_ACCEPTED"})"}, true, ""},
      {{200, R"({"response_code":801})"}, true, ""},
      {{200, R"({"response_code":802,"response_status":"SUCCESS_MESSAGE_PARTIAL_ACCEPTED"})"}, true, ""},
      {{200, R"({"response_code":803})"}, true, ""},
      {{200, "{}"}, true, ""},
      {{200, R"({"response_code":800,"response_result":[{"phone":"0501234567","message_id":null,)"
             R"("response_code":406,"response_status":"NOT_ALLOWED_RECIPIENT_COUNTRY"}]})"},
       true, ""},
      {{200, R"({"response_code":1,"response_status":"REQUIRED_TOKEN"})"}, false, "REQUIRED_TOKEN"},
      {{200, R"({"response_code":804,"response_status":"OTHER"})"}, false, "OTHER"},
      {{200, R"({"response_code":103})"}, false, ""},
      {{401, "unauthorized", "text/plain"}, false, "unauthorized"},
      {{200, R"({"response_code":"0"})"},
       false, "json: cannot unmarshal string into field \"response_code\" of type int64"},
      {{200, R"({"response_code":0,"response_result":{"phone":"1"}})"},
       false, "json: cannot unmarshal object into field \"response_result\" of type []messageResult"},
      {{200, R"([])"}, false, "json: cannot unmarshal array into field \"sendResponse\" of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server_.Reply("POST", "/message/send.json", c.reply);
    const auto sent = api_.SendSms({"0501234567"}, "text");
    // The flag is compared before the message, so an unexpected success is reported even for a
    // case whose expected error is empty.
    EXPECT_EQ(c.ok, sent.has_value());
    if (!sent) {
      EXPECT_EQ(c.error, sent.error().Message());
    }
  }
}

TEST_F(TurboSmsApiTest, AcceptedSendListsTheRecipientsItsRecordsRefused) {
  struct Case {
    std::string body;
    std::vector<RefusedRecipient> refused;
  };
  // A record is refused when its own code is outside the accepted ones, whatever the code of the
  // whole reply. In the second case 204 and 205 are refused and 800 is not, leaving phones 1 and
  // 3. Phone 3 has no status text and so an empty reason.
  const Case cases[] = {
      {R"({"response_code":802,"response_status":"SUCCESS_MESSAGE_PARTIAL_ACCEPTED","response_result":[)"
       R"({"phone":"380501234567","message_id":"f83f8868","response_code":0,"response_status":"OK"},)"
       R"({"phone":"380671234567","message_id":null,"response_code":406,)"
       R"("response_status":"NOT_ALLOWED_RECIPIENT_COUNTRY"}]})",
       {{"380671234567", "NOT_ALLOWED_RECIPIENT_COUNTRY"}}},
      {R"({"response_code":803,"response_result":[{"phone":"1","response_code":204,"response_status":"INVALID_PHONE"},)"
       R"({"phone":"2","response_code":800},{"phone":"3","response_code":205}]})",
       {{"1", "INVALID_PHONE"}, {"3", ""}}},
      // Records without a code read as 0: accepted.
      {R"({"response_code":800,"response_result":[{"phone":"1"},null]})", {}},
      {R"({"response_code":0,"response_status":"OK"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Reply("POST", "/message/send.json", {200, c.body});
    const auto sent = api_.SendSms({"1", "2", "3"}, "text");
    ASSERT_TRUE(sent) << sent.error().Message();
    // The refused numbers are the reply's, not the caller's: the first case expects 380671234567
    // although the phones sent were "1", "2" and "3".
    EXPECT_EQ(c.refused, sent->refused);
  }
  // An empty reason still gets its brackets, so each refused number keeps the same form in the
  // text.
  EXPECT_EQ("1 (INVALID_PHONE), 3 ()", DescribeRefused({{"1", "INVALID_PHONE"}, {"3", ""}}));
}

TEST_F(TurboSmsApiTest, AcceptedRecipientsComeWithTheirMessageIds) {
  server_.Reply("POST", "/message/send.json",
                {200, R"({"response_code":802,"response_result":[)"
                      R"({"phone":"380501234567","message_id":"f83f8868","response_code":0,"response_status":"OK"},)"
                      R"({"phone":"380671234567","message_id":null,"response_code":406,"response_status":"NO"}]})"});
  const auto sent = api_.SendSms({"0501234567", "0671234567"}, "text");
  ASSERT_TRUE(sent) << sent.error().Message();
  // The number keeps the reply's form, 380501234567 for the given 0501234567, whereas the SMS Club
  // client returns the caller's form. Code that looks up a recipient must therefore compare with
  // SamePhone and not with ==.
  EXPECT_EQ((std::vector<AcceptedRecipient>{{"380501234567", "f83f8868"}}), sent->accepted);
  EXPECT_TRUE(SamePhone("380501234567", "0501234567"));
  EXPECT_FALSE(SamePhone("380501234567", "0671234567"));
  // Two empty numbers don't match, so a record without a phone can't be paired with an empty
  // recipient.
  EXPECT_FALSE(SamePhone("", ""));
}

TEST_F(TurboSmsApiTest, StatusAsksEveryIdInOneUnloggedRequestAndReadsEachRecord) {
  // The service's state words map to the client's own states: "Sent" is still pending, and an
  // unknown word such as "Teleported" gives kUnknown. Record "e" has a failing code of its own,
  // and it doesn't fail the call.
  server_.Reply("POST", "/message/status.json",
                {200, R"({"response_code":0,"response_status":"OK","response_result":[)"
                      R"({"message_id":"a","response_code":0,"response_status":"OK","recipient":"380501234567",)"
                      R"("sent":"2026-12-15 12:00:01","updated":"2026-12-15 12:00:09","status":"Delivered"},)"
                      R"({"message_id":"b","response_code":0,"status":"Sent"},)"
                      R"({"message_id":"c","response_code":0,"status":"Expired"},)"
                      R"({"message_id":"d","response_code":0,"status":"Teleported"},)"
                      R"({"message_id":"e","response_code":404,"response_status":"MESSAGE_NOT_FOUND"}]})"});
  const auto statuses = api_.Status({"a", "b", "c", "d", "e"});
  ASSERT_TRUE(statuses) << statuses.error().Message();
  // Five ids were asked and four come back, since "e" is left out. Results must be matched by
  // message id and not by position.
  EXPECT_EQ((std::vector<MessageStatus>{{"a", DeliveryState::kDelivered, "Delivered"},
                                        {"b", DeliveryState::kPending, "Sent"},
                                        {"c", DeliveryState::kExpired, "Expired"},
                                        {"d", DeliveryState::kUnknown, "Teleported"}}),
            *statuses);
  const auto request = server_.Requests().at(0);
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ(R"({"messages":["a","b","c","d","e"]})", request.body);
  EXPECT_EQ(std::vector<std::string>{"Bearer turbo-secret-key"}, request.HeaderValues("Authorization"));
  EXPECT_EQ("", logText());
  // Reports how many ids one request may hold; a caller with more has to split them, for example
  // 1200 ids into 500, 500 and 200.
  EXPECT_EQ(500u, api_.StatusBatchLimit());
}

TEST_F(TurboSmsApiTest, StatusRepliesThatCannotBeUsedAreErrors) {
  // Errors are matched by a fragment because some of them hold text from the JSON parser. Size and
  // nesting are limited too: the body of blanks is one byte over 1048576 and gets the size
  // message, not a parse error. A record of the wrong type, such as 7, fails the whole reply,
  // unlike a record that carries a failing code.
  const struct {
    CannedReply reply;
    std::string error;
  } cases[] = {
      {{200, R"({"response_code":103,"response_status":"REQUIRED_TOKEN"})"}, "REQUIRED_TOKEN"},
      {{200, R"({"response_code":0,"response_result":{"message_id":"a"}})"}, "response_result"},
      {{200, R"({"response_code":0,"response_result":[7]})"}, "response_result"},
      {{200, R"({"response_code":0,"response_result":[{"message_id":"a","status":9}]})"}, "status"},
      {{200, R"({"response_code":0,"response_result":[{"message_id":"a","sta)"}, "parse error"},
      {{200, "[[[[[[[[[[[[]]]]]]]]]]]]"}, "status reply nested too deep"},
      {{200, "[]"}, "statusResponse"},
      {{200, std::string(kMaxStatusReplyBody + 1, ' ')}, "status reply of 1048577 bytes, over the limit of 1048576"},
      {{500, "down"}, "down"},
  };
  for (const auto& c : cases) {
    // Traces the expected error and not the body, since one of the bodies is over a megabyte long.
    SCOPED_TRACE(c.error);
    server_.Reply("POST", "/message/status.json", c.reply);
    const auto statuses = api_.Status({"a"});
    ASSERT_FALSE(statuses);
    EXPECT_NE(std::string::npos, statuses.error().Message().find(c.error)) << statuses.error().Message();
  }
}

TEST_F(TurboSmsApiTest, RepliesThatAreNotJsonAreClearErrors) {
  // A page of HTML, a cut-off object and an empty body all arrive with HTTP 200 and still fail the
  // send. The SMS Club client treats such replies as success, so the two clients can't share this
  // rule.
  for (const char* body : {"<html>busy</html>", R"({"response_code":0)", ""}) {
    SCOPED_TRACE(body);
    server_.Reply("POST", "/message/send.json", {200, body, "text/html"});
    const auto sent = api_.SendSms({"0501234567"}, "text");
    ASSERT_FALSE(sent);
    EXPECT_NE(std::string::npos, sent.error().Message().find("parse error")) << sent.error().Message();
  }
}

TEST_F(TurboSmsApiTest, BalanceReadsTheResultAndIsNotLogged) {
  struct Case {
    CannedReply reply;
    double balance;
    std::string error;  // empty for success
  };
  // Codes 0 and 800 both count as success, and a reply without "response_result" gives 0 with no
  // error. Failures return -1 with an error. The balance must be a JSON number here, so "5" as
  // text is refused, the reverse of the SMS Club rule.
  const Case cases[] = {
      {{200, R"({"response_code":0,"response_status":"OK","response_result":{"balance":56.78}})"}, 56.78, ""},
      {{200, R"({"response_code":800,"response_result":{"balance":100}})"}, 100, ""},
      {{200, R"({"response_code":0})"}, 0, ""},
      {{200, R"({"response_code":1,"response_status":"REQUIRED_TOKEN"})"}, -1, "REQUIRED_TOKEN"},
      {{200, R"({"response_code":0,"response_result":{"balance":"5"}})"},
       -1, "json: cannot unmarshal string into field \"balance\" of type float64"},
      {{500, "down", "text/plain"}, -1, "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server_.Reply("GET", "/user/balance.json", c.reply);
    const BalanceResult result = api_.Balance();
    EXPECT_DOUBLE_EQ(c.balance, result.balance);
    EXPECT_EQ(c.error, result.error ? result.error->Message() : "");
    // Tests the presence of the error itself, because an error with an empty message, which this
    // service's codes can produce, would look like success in the line above.
    EXPECT_EQ(c.error.empty(), !result.error);
  }
  EXPECT_EQ(std::vector<std::string>{"Bearer turbo-secret-key"}, server_.Requests().at(0).HeaderValues("Authorization"));
  // Covers the failed calls too: even the 500 reply leaves nothing in the log.
  EXPECT_EQ("", log_.str());
}

}  // namespace
}  // namespace kelvaro::restapi::smsapi::turbosms

/*
 * Exercises the SMS Club client against a fake server: sending, delivery status, balance and the
 * decimal parser behind the balance. The calls differ in strictness. A send counts as done on HTTP
 * 200 whatever the body holds, and details are taken from the body where it has them, while status
 * and balance must find the shape they expect. Sends are logged without the key; status and
 * balance requests are not logged.
 */
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {
namespace {

using test::CannedReply;
using test::FakeHttpServer;

// The API object is built from rest_, the server's URL and provider_, so it has to stay declared
// after them.
class SmsClubMobiApiTest : public ::testing::Test {
 protected:
  FakeHttpServer server_;
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  RestClient rest_{processLog_};
  const settings::SmsProvider provider_{"smsclub", 2, "Shop", "club-secret-key", std::nullopt};
  SmsClubMobiApi api_{rest_, server_.BaseUrl(), provider_};
};

TEST_F(SmsClubMobiApiTest, SendPostsTheKeysInOrderAndTakesAny200AsSuccess) {
  // The body carries an "error" member and a list where "info" is an object in other replies, and
  // the send still succeeds. Treating either as a failure could make a caller send the same
  // message twice.
  server_.Reply("POST", "/sms/send", {200, R"({"success_request":{"info":[]},"error":"something went wrong"})"});
  const auto sent = api_.SendSms({"0501234567", "0671234567"}, "Відбій");
  ASSERT_TRUE(sent) << sent.error().Message();
  const auto request = server_.Requests().at(0);
  EXPECT_EQ("/sms/send", request.target);
  // The body is compared as text, so the order of the keys is part of what is checked, as is the
  // plain UTF-8 of the message.
  EXPECT_EQ(R"({"phone":["0501234567","0671234567"],"message":"Відбій","src_addr":"Shop"})", request.body);
  EXPECT_EQ(std::vector<std::string>{"Bearer club-secret-key"}, request.HeaderValues("Authorization"));
  EXPECT_EQ(std::vector<std::string>{"application/json"}, request.HeaderValues("Content-Type"));
  EXPECT_NE(std::string::npos, log_.str().find("-----> POST " + server_.BaseUrl() + "/sms/send")) << log_.str();
  EXPECT_EQ(std::string::npos, log_.str().find("club-secret-key")) << log_.str();

  server_.Reply("POST", "/sms/send", {200, "not even json", "text/plain"});
  EXPECT_TRUE(api_.SendSms({"0501234567"}, "x"));

  server_.Reply("POST", "/sms/send", {401, R"({"error":"Unauthorized"})"});
  const auto refused = api_.SendSms({"0501234567"}, "x");
  ASSERT_FALSE(refused);
  // On a status other than 200 the raw body becomes the error message; the JSON in it is not
  // unpacked.
  EXPECT_EQ(R"({"error":"Unauthorized"})", refused.error().Message());
}

TEST_F(SmsClubMobiApiTest, SendNamesTheMessageIdsAndTheNumbersLeftOut) {
  // "info" maps message id to phone, while "add_info" maps phone to reason, so the two objects are
  // read in opposite directions. The reply writes numbers with the 38 prefix: 380671234567 is
  // matched to the given 0671234567, and the caller gets back its own form.
  server_.Reply("POST", "/sms/send",
                {200, R"({"success_request":{"info":{"106":"380671234567","107":"380501234567"},)"
                      R"("add_info":{"380931234567":"Number is in the stop list"}}})"});
  const auto sent = api_.SendSms({"0501234567", "0671234567", "0931234567"}, "x");
  ASSERT_TRUE(sent) << sent.error().Message();
  // In the reply's order, each number matched to the phone as it was given.
  EXPECT_EQ((std::vector<AcceptedRecipient>{{"0671234567", "106"}, {"0501234567", "107"}}), sent->accepted);
  // Numbers left out are kept apart from refused, so a caller that looks only at refused won't see
  // this one.
  EXPECT_EQ((std::vector<RefusedRecipient>{{"0931234567", "Number is in the stop list"}}), sent->leftOut);
  EXPECT_TRUE(sent->refused.empty()) << "never a refusal of the send";
}

TEST_F(SmsClubMobiApiTest, StatusReadsTheInfoOfEachIdStrictly) {
  // The client maps the service's words to its own states and keeps the word itself beside them. A
  // word it doesn't know, here "LOST", gives kUnknown and doesn't fail the call.
  server_.Reply("POST", "/sms/status",
                {200, R"({"success_request":{"info":{"101":"DELIVRD","102":"UNDELIV","103":"ENROUTE","104":"REJECTD",)"
                      R"("105":"LOST"}}})"});
  const auto statuses = api_.Status({"101", "102", "103", "104", "105"});
  ASSERT_TRUE(statuses) << statuses.error().Message();
  EXPECT_EQ((std::vector<MessageStatus>{{"101", DeliveryState::kDelivered, "DELIVRD"},
                                        {"102", DeliveryState::kUndelivered, "UNDELIV"},
                                        {"103", DeliveryState::kPending, "ENROUTE"},
                                        {"104", DeliveryState::kRejected, "REJECTD"},
                                        {"105", DeliveryState::kUnknown, "LOST"}}),
            *statuses);
  const auto request = server_.Requests().at(0);
  EXPECT_EQ(R"({"id_sms":["101","102","103","104","105"]})", request.body);
  EXPECT_EQ(std::vector<std::string>{"Bearer club-secret-key"}, request.HeaderValues("Authorization"));
  EXPECT_EQ(std::string::npos, log_.str().find("/sms/status")) << "status requests are not logged";

  // A status that is a number, an "info" that is a list, a missing "success_request", a top-level
  // list and a cut-off body each fail the whole call. The list form of "info" is accepted when
  // sending but not here, since without ids there is no status to report.
  for (const char* body : {R"({"success_request":{"info":{"101":7}}})", R"({"success_request":{"info":[]}})",
                           R"({"error":"Unauthorized"})", "[]", R"({"success_request":{"info":{"1)"}) {
    SCOPED_TRACE(body);
    server_.Reply("POST", "/sms/status", {200, body});
    EXPECT_FALSE(api_.Status({"101"}));
  }
}

TEST_F(SmsClubMobiApiTest, BalanceConvertsTheMoneyTextStrictly) {
  // The first literal ends with the quote that opens the money text and the second begins with the
  // quote that closes it, so callers pass the bare amount.
  const auto money = [](const std::string& text) {
    return R"({"success_request":{"info":{"money":")" + text + R"(","currency":"UAH"}}})";
  };
  struct Case {
    CannedReply reply;
    double balance;
    std::string error;  // empty for success
  };
  // A missing amount is read as empty text and then fails in the decimal parser, which is why {}
  // and an empty "money" give the same message. Failures return -1, but "-3" is a valid balance,
  // so a caller must look at the error and not at the sign. A JSON number is refused even when its
  // value would do, because the field has to be text.
  const Case cases[] = {
      {{200, money("12.50")}, 12.5, ""},
      {{200, money("-3")}, -3, ""},
      {{200, money("")}, -1, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {{200, money("12,50")}, -1, "strconv.ParseFloat: parsing \"12,50\": invalid syntax"},
      {{200, R"({"success_request":{"info":{}}})"}, -1, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {{200, "{}"}, -1, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {{200, R"({"success_request":{"info":{"money":12.5}}})"},
       -1, "json: cannot unmarshal number into field \"money\" of type string"},
      {{200, R"({"success_request":[]})"},
       -1, "json: cannot unmarshal array into field \"success_request\" of type object"},
      {{403, "forbidden", "text/plain"}, -1, "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server_.Reply("GET", "/sms/balance", c.reply);
    const BalanceResult result = api_.Balance();
    EXPECT_DOUBLE_EQ(c.balance, result.balance);
    EXPECT_EQ(c.error, result.error ? result.error->Message() : "");
    // Checked apart from the message, because an error with empty text would pass the comparison
    // above as success.
    EXPECT_EQ(c.error.empty(), !result.error);
  }
  EXPECT_EQ(std::vector<std::string>{"Bearer club-secret-key"}, server_.Requests().at(0).HeaderValues("Authorization"));
  EXPECT_EQ("", log_.str()) << "balance reads are not logged";

  // The cut-off body stands outside the table because its message comes from the JSON parser and
  // only a part of it is matched.
  server_.Reply("GET", "/sms/balance", {200, R"({"success_request":{"info":{"money":"1)"});
  const BalanceResult truncated = api_.Balance();
  EXPECT_EQ(-1, truncated.balance);
  ASSERT_TRUE(truncated.error);
  EXPECT_NE(std::string::npos, truncated.error->Message().find("parse error")) << truncated.error->Message();
}

TEST(ParseDecimal, AcceptsPlainDecimalsOnly) {
  struct Case {
    std::string text;
    double value;  // NaN: rejected
  };
  // NaN can mark rejected input because no accepted text yields it: "NaN" itself is among the
  // rejected ones. It never equals itself, so the loop has to test it with std::isnan.
  const double bad = std::nan("");
  // Signs, exponents and a bare leading or trailing point are fine, but at least one digit is
  // needed. Text that general number parsers often accept, such as "inf", "0x10" or a leading
  // blank, is refused.
  const Case cases[] = {
      {"12.50", 12.5}, {"0", 0},        {"+4.5", 4.5},   {"-0.25", -0.25}, {"1e3", 1000}, {"1.5E-2", 0.015},
      {".5", 0.5},     {"5.", 5},       {"", bad},       {"12,50", bad},   {"NaN", bad},  {"inf", bad},
      {"-Infinity", bad}, {"0x10", bad}, {" 12", bad},   {"12 ", bad},     {"1e", bad},   {"+-1", bad},
      {"--1", bad},    {".", bad},      {"1_000", bad},  {"1e999", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseDecimal(c.text);
    if (std::isnan(c.value)) {
      ASSERT_FALSE(parsed) << *parsed;
      EXPECT_NE(std::string::npos, parsed.error().Message().find("\"" + c.text + "\"")) << parsed.error().Message();
    } else {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_DOUBLE_EQ(c.value, *parsed);
    }
  }
  // 1e999 is well formed but larger than a double can hold, so it gets its own message and isn't
  // returned as infinity.
  EXPECT_EQ("strconv.ParseFloat: parsing \"1e999\": value out of range", ParseDecimal("1e999").error().Message());
}

}  // namespace
}  // namespace kelvaro::restapi::smsapi::smsclubmobi

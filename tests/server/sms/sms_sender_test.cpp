/*
 * Checks how a sender is chosen for a provider entry and what it does around the gateway call.
 * Most tests run the real gateway clients against two fake HTTP servers and read requests, log and
 * tracker; the last one puts SmsSender over an in-memory gateway to see the shared steps alone. A
 * send first rejects an empty phone list, then asks the gateway, and on failure logs, reports,
 * flushes the tracker and returns the error unchanged. A name that belongs to no gateway yields an
 * empty sender, which fails without a request.
 */
#include "server/sms/sms_sender.h"

#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "support/recording_error_tracker.h"
#include "server/sms/sms_sender_internal.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::server::sms {
namespace {

using test::FakeHttpServer;
using test::StripLogPrefixes;

// Fills SmsProvider by position, so a change in the order of its members has to be followed here.
settings::SmsProvider provider(std::string name, std::string originator, std::string key) {
  return {std::move(name), 0, std::move(originator), std::move(key), std::nullopt};
}

// A gateway that records what it is asked to send, and refuses with `refusal` when one is set.
class FakeGateway final : public restapi::smsapi::IGateway {
 public:
  Result<restapi::smsapi::SendReceipt> SendSms(const std::vector<std::string>& phones,
                                               std::string_view text) const override {
    // Recorded before the refusal is looked at, so `sent` lists attempts, not successes.
    sent.push_back({phones, std::string(text)});
    if (refusal) return std::unexpected(*refusal);
    return restapi::smsapi::SendReceipt{};
  }
  restapi::smsapi::BalanceResult Balance() const override { return {7.5, std::nullopt}; }

  // Mutable because SendSms is const in the interface and still has to record its calls.
  mutable std::vector<std::pair<std::vector<std::string>, std::string>> sent;
  // Read on every send, so a test can switch from accepting to refusing while the sender already
  // owns the gateway.
  std::optional<Error> refusal;
};

class SmsSenderTest : public ::testing::Test {
 protected:
  // Both gateways accept by default. The balances differ, 11 as a JSON number and 22.5 as a
  // string, so the value alone tells which gateway answered.
  SmsSenderTest() {
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":800})"});
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":11}})"});
    club_.Reply("POST", "/sms/send", {200, "{}"});
    club_.Reply("GET", "/sms/balance", {200, R"({"success_request":{"info":{"money":"22.5"}}})"});
  }
  std::string logText() const { return StripLogPrefixes(log_.str()); }

  FakeHttpServer turbo_;
  FakeHttpServer club_;
  // The order of these members matters: the sink writes to this stream, the process log to the
  // sink, the client to the log, and context_ is built from all of that and the servers'
  // addresses.
  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  restapi::RestClient rest_{processLog_};
  test::RecordingErrorTracker tracker_;
  SenderContext context_{
      rest_, {{Peer::kTurboSms, turbo_.BaseUrl()}, {Peer::kSmsClub, club_.BaseUrl()}}, processLog_, tracker_};
  // "Other Title" differs from every originator used here, so a request that took its sender name
  // from the template would be noticed.
  const storage::SmsTemplate template_{"alarm", "Other Title", "Повітряна тривога"};
};

TEST_F(SmsSenderTest, TheProviderNamePicksTheGatewayExactly) {
  enum class Gateway { kEmpty, kTurbo, kClub };
  struct Case {
    std::string label;
    std::vector<settings::SmsProvider> list;
    std::optional<std::string> byName;  // none: NewSmsSender
    Gateway gateway;
  };
  // Names must match exactly, and NewSmsSender looks at the first entry only. In the last row the
  // entry is found under the very name asked for, but as "TurboSMS" is no gateway's name the
  // sender is empty all the same.
  const Case cases[] = {
      {"no providers", {}, std::nullopt, Gateway::kEmpty},
      {"turbosms first", {provider("turbosms", "T", "k1"), provider("smsclub", "C", "k2")}, std::nullopt, Gateway::kTurbo},
      {"smsclub first", {provider("smsclub", "C", "k2"), provider("turbosms", "T", "k1")}, std::nullopt, Gateway::kClub},
      {"capital letter", {provider("Smsclub", "C", "k2")}, std::nullopt, Gateway::kEmpty},
      {"unknown name", {provider("turbo", "T", "k1")}, std::nullopt, Gateway::kEmpty},
      {"by name", {provider("turbosms", "T", "k1"), provider("smsclub", "C", "k2")}, "smsclub", Gateway::kClub},
      {"by name, missing", {provider("turbosms", "T", "k1")}, "smsclub", Gateway::kEmpty},
      {"by name, capital letter", {provider("TurboSMS", "T", "k1")}, "TurboSMS", Gateway::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings::Providers providers(c.list);
    const auto sender = c.byName ? NewSmsSenderByName(providers, *c.byName, context_) : NewSmsSender(providers, context_);
    // The servers live through all the cases and keep their requests, so each case counts the
    // difference. A working sender makes two calls, one for the balance and one for the send.
    const size_t turboBefore = turbo_.Requests().size();
    const size_t clubBefore = club_.Requests().size();
    const auto balance = sender->Balance();
    const auto sent = sender->SendSms({"0501234567"}, template_);
    const size_t turboCalls = turbo_.Requests().size() - turboBefore;
    const size_t clubCalls = club_.Requests().size() - clubBefore;
    switch (c.gateway) {
      case Gateway::kEmpty:
        EXPECT_EQ("Empty Sender", sender->Originator());
        EXPECT_EQ(nullptr, sender->CurrentSmsProvider());
        // The empty sender answers -1 together with an error, so a caller can tell it from a real
        // balance of zero.
        EXPECT_EQ(-1, balance.balance);
        EXPECT_EQ(std::optional<Error>(Error("empty sender")), balance.error);
        ASSERT_FALSE(sent);
        EXPECT_EQ("empty sender", sent.error().Message());
        EXPECT_EQ(0u, turboCalls + clubCalls);
        break;
      case Gateway::kTurbo:
        EXPECT_EQ("T", sender->Originator());
        ASSERT_NE(nullptr, sender->CurrentSmsProvider());
        EXPECT_EQ("turbosms", sender->CurrentSmsProvider()->SmsProviderName);
        EXPECT_EQ(11, balance.balance);
        EXPECT_TRUE(sent);
        EXPECT_EQ(2u, turboCalls);
        EXPECT_EQ(0u, clubCalls);
        break;
      case Gateway::kClub:
        EXPECT_EQ("C", sender->Originator());
        ASSERT_NE(nullptr, sender->CurrentSmsProvider());
        EXPECT_EQ("smsclub", sender->CurrentSmsProvider()->SmsProviderName);
        EXPECT_EQ(22.5, balance.balance);
        EXPECT_TRUE(sent);
        EXPECT_EQ(0u, turboCalls);
        EXPECT_EQ(2u, clubCalls);
        break;
    }
  }
}

TEST_F(SmsSenderTest, NewSmsSenderWorksOnTheListEntryAndByNameOnACopy) {
  settings::Providers providers({provider("turbosms", "T", "k1"), provider("smsclub", "C", "k2")});
  const auto head = NewSmsSender(providers, context_);
  // The sender points into the list itself. That is how an error set through it becomes visible to
  // the list, whose count of entries without errors drops from two to one.
  ASSERT_EQ(&providers.Entries()[0], head->CurrentSmsProvider());
  head->CurrentSmsProvider()->LastError = Error("refused");
  EXPECT_EQ(1u, providers.ProvidersWithoutErrors());

  const auto byName = NewSmsSenderByName(providers, "smsclub", context_);
  ASSERT_NE(nullptr, byName->CurrentSmsProvider());
  // By name the sender holds a copy, so the error set on it is lost to the list and the count
  // stays at one instead of falling to zero.
  EXPECT_NE(&providers.Entries()[1], byName->CurrentSmsProvider());
  byName->CurrentSmsProvider()->LastError = Error("refused");
  EXPECT_EQ(1u, providers.ProvidersWithoutErrors());
}

TEST_F(SmsSenderTest, SendsTheMessageUnderTheProvidersOriginator) {
  settings::Providers providers({provider("turbosms", "Kelvaro", "turbo-key")});
  // The empty string among the phones is passed on as it is: only an empty list is rejected,
  // single numbers are not checked.
  ASSERT_TRUE(NewSmsSender(providers, context_)->SendSms({"0501234567", ""}, template_));
  EXPECT_EQ(R"({"recipients":["0501234567",""],"sms":{"sender":"Kelvaro","text":"Повітряна тривога"}})",
            turbo_.Requests().at(0).body);
  EXPECT_EQ(std::vector<std::string>{"Bearer turbo-key"}, turbo_.Requests().at(0).HeaderValues("Authorization"));
  EXPECT_TRUE(tracker_.Reports().empty());
  EXPECT_EQ(std::string::npos, logText().find("Failed to send sms")) << logText();
}

TEST_F(SmsSenderTest, AFailedSendIsLoggedReportedAndReturnedUnchanged) {
  turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":1,"response_status":"NOT_ENOUGH_CREDITS"})"});
  settings::Providers providers({provider("turbosms", "Kelvaro", "turbo-key")});
  const auto sent = NewSmsSender(providers, context_)->SendSms({"0501234567"}, template_);
  ASSERT_FALSE(sent);
  EXPECT_EQ("NOT_ENOUGH_CREDITS", sent.error().Message());
  const std::string log = logText();
  // The failure line must be the last one in the log, after whatever the HTTP client wrote, and
  // the provider's key must appear nowhere in it.
  EXPECT_TRUE(log.ends_with("\nFailed to send sms - NOT_ENOUGH_CREDITS\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("turbo-key")) << log;
  EXPECT_EQ(std::vector<std::string>{"Failed to send sms - NOT_ENOUGH_CREDITS"}, tracker_.Reports());
  // The flush is bounded by kReportFlushLimit, so a slow tracker cannot hold up a failed send
  // without end.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>{tracking::kReportFlushLimit}, tracker_.Flushes());

  // The empty sender goes through the same steps.
  settings::Providers none;
  EXPECT_FALSE(NewSmsSender(none, context_)->SendSms({"0501234567"}, template_));
  EXPECT_TRUE(logText().ends_with("\nFailed to send sms - empty sender\n")) << logText();
  EXPECT_EQ("Failed to send sms - empty sender", tracker_.Reports().back());
}

TEST_F(SmsSenderTest, AnEmptyPhoneListDoesNothingElse) {
  settings::Providers providers({provider("turbosms", "T", "k1")});
  settings::Providers none;
  // Run with the empty sender too: it answers "phones is empty", not "empty sender", which shows
  // that the list is checked before the gateway is asked.
  for (auto* list : {&providers, &none}) {
    const auto sent = NewSmsSender(*list, context_)->SendSms({}, template_);
    ASSERT_FALSE(sent);
    EXPECT_EQ("phones is empty", sent.error().Message());
  }
  EXPECT_TRUE(turbo_.Requests().empty());
  // No log line, report or flush either, unlike other failures. The caller has only the returned
  // error to go by.
  EXPECT_EQ("", log_.str());
  EXPECT_TRUE(tracker_.Reports().empty());
  EXPECT_TRUE(tracker_.Flushes().empty());
}

TEST(SmsSenderOverAGateway, TheSharedStepsWrapWhatTheGatewayDoes) {
  std::ostringstream log;
  StreamSink sink(log);
  ProcessLog processLog(sink);
  test::RecordingErrorTracker tracker;
  // The name may be anything here, since the gateway is handed over directly and not looked up.
  settings::SmsProvider entry = provider("any", "Shop", "key");
  auto owned = std::make_unique<FakeGateway>();
  // Taken before the pointer is moved into the sender, which owns the gateway from then on; the
  // reference holds for as long as the sender lives.
  FakeGateway& gateway = *owned;
  SmsSender sender(entry, std::move(owned), processLog, tracker);
  const storage::SmsTemplate smsTemplate{"alarm", "Other Title", "Тривога"};

  EXPECT_EQ(&entry, sender.CurrentSmsProvider());
  EXPECT_EQ("Shop", sender.Originator());
  EXPECT_EQ(7.5, sender.Balance().balance);
  ASSERT_TRUE(sender.SendSms({"0501234567", ""}, smsTemplate));
  EXPECT_EQ("", log.str());
  EXPECT_TRUE(tracker.Events().empty());

  // From here on the same sender fails, so the log and the tracker, proved empty just above, can
  // only contain what this refusal caused.
  gateway.refusal = Error("quota exceeded");
  const auto refused = sender.SendSms({"0671234567"}, smsTemplate);
  ASSERT_FALSE(refused);
  EXPECT_EQ("quota exceeded", refused.error().Message());
  EXPECT_EQ("phones is empty", sender.SendSms({}, smsTemplate).error().Message());

  using Sent = std::pair<std::vector<std::string>, std::string>;
  // Two entries for three calls: the refused send reached the gateway, the one with an empty phone
  // list did not. The text comes from the template's last string.
  EXPECT_EQ((std::vector<Sent>{{{"0501234567", ""}, "Тривога"}, {{"0671234567"}, "Тривога"}}), gateway.sent);
  EXPECT_EQ("Failed to send sms - quota exceeded\n", StripLogPrefixes(log.str()));
  // Events() keeps captures and flushes in one list, which proves the order: the report is
  // captured first and flushed afterwards.
  EXPECT_EQ((std::vector<std::string>{"capture Failed to send sms - quota exceeded",
                                      "flush " + std::to_string(tracking::kReportFlushLimit.count())}),
            tracker.Events());
}

}  // namespace
}  // namespace kelvaro::server::sms

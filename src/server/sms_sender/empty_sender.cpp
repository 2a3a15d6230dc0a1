/*
 * Provides a sender that has no provider and contacts no gateway. SendSms still goes through
 * baseSender, which calls back into DoSendSmsRequest, so a send to a non-empty list is logged and
 * reported as "Failed to send sms - empty sender".
 */
#include "server/sms_sender/sms_sender_internal.h"

namespace kelvaro::server::sms_sender {
namespace {

// The sender without a usable provider: every send and balance read fails with "empty sender".
class emptySender final : public ISmsSender, public IBaseSender {
 public:
  // The cast selects the pointer alternative of ProviderSource, so the provider is null and
  // nothing is copied. The base only stores the reference to *this, which is not fully constructed
  // yet.
  explicit emptySender(const SenderContext& context)
      : base_(*this, static_cast<settings::SmsProvider*>(nullptr), context.log, context.tracker) {}
  emptySender(const emptySender&) = delete;
  emptySender& operator=(const emptySender&) = delete;

  restapi::smsapi::BalanceResult Balance() override { return {-1, Error("empty sender")}; }
  settings::SmsProvider* CurrentSmsProvider() override { return base_.CurrentSmsProvider(); }
  std::string Originator() const override { return "Empty Sender"; }
  Result<void> SendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate) override {
    return base_.SendSms(phones, smsTemplate);
  }
  Result<void> DoSendSmsRequest(const std::vector<std::string>&, const storage::SmsTemplate&,
                                settings::SmsProvider*) override {
    return Fail("empty sender");
  }

 private:
  baseSender base_;
};

}  // namespace

std::unique_ptr<ISmsSender> newEmptySender(const SenderContext& context) {
  return std::make_unique<emptySender>(context);
}

}  // namespace kelvaro::server::sms_sender

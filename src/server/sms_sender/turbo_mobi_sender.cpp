#include "restapi/smsapi/turbosms/turbo_sms_api.h"
#include "server/sms_sender/sms_sender_internal.h"

namespace kelvaro::server::sms_sender {
namespace {

// The sender over the TurboSMS gateway.
class turboMobiSender final : public ISmsSender, public IBaseSender {
 public:
  turboMobiSender(ProviderSource provider, const SenderContext& context)
      : api_(context.rest, context.turboSmsBaseUrl), base_(*this, std::move(provider), context.log, context.tracker) {}
  turboMobiSender(const turboMobiSender&) = delete;
  turboMobiSender& operator=(const turboMobiSender&) = delete;

  restapi::smsapi::BalanceResult Balance() override { return api_.Balance(*base_.CurrentSmsProvider()); }
  settings::SmsProvider* CurrentSmsProvider() override { return base_.CurrentSmsProvider(); }
  std::string Originator() const override { return base_.Originator(); }
  Result<void> SendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate) override {
    return base_.SendSms(phones, smsTemplate);
  }
  Result<void> DoSendSmsRequest(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate,
                                settings::SmsProvider* provider) override {
    return api_.SendSms(phones, smsTemplate.Message, *provider);
  }

 private:
  const restapi::smsapi::turbosms::TurboSmsApi api_;
  baseSender base_;
};

}  // namespace

std::unique_ptr<ISmsSender> newTurboMobiSender(ProviderSource provider, const SenderContext& context) {
  return std::make_unique<turboMobiSender>(std::move(provider), context);
}

}  // namespace kelvaro::server::sms_sender

#pragma once

// Pieces shared by the senders of this package; no other package includes this header.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/sms_sender/sms_sender.h"

namespace kelvaro::server::sms_sender {

// Where a sender's provider lives: the list entry itself (null for none), or a copy the sender keeps.
using ProviderSource = std::variant<settings::SmsProvider*, settings::SmsProvider>;

// The one gateway-specific step that baseSender delegates to.
class IBaseSender {
 public:
  virtual ~IBaseSender() = default;
  [[nodiscard]] virtual Result<void> DoSendSmsRequest(const std::vector<std::string>& phones,
                                                      const storage::SmsTemplate& smsTemplate,
                                                      settings::SmsProvider* provider) = 0;
};

// The steps all senders share. It refers back to the concrete sender that owns it (its request
// performer), so neither may be copied or moved.
class baseSender {
 public:
  baseSender(IBaseSender& performer, ProviderSource provider, ProcessLog& log, tracking::IErrorTracker& tracker);
  baseSender(const baseSender&) = delete;
  baseSender& operator=(const baseSender&) = delete;

  settings::SmsProvider* CurrentSmsProvider() const { return provider_; }
  // The provider's SmsOriginator; empty without a provider.
  std::string Originator() const;
  // "phones is empty" for an empty list (nothing else happens). A failure of the request is logged
  // as "Failed to send sms - " + text, reported and flushed, and returned unchanged.
  [[nodiscard]] Result<void> SendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate);

 private:
  IBaseSender& performer_;
  std::optional<settings::SmsProvider> ownCopy_;
  settings::SmsProvider* const provider_;  // the list entry or ownCopy_; null for none
  ProcessLog& log_;
  tracking::IErrorTracker& tracker_;
};

// A sender over one gateway: the request and the balance come from the gateway's client `Api`, the
// shared steps from baseSender.
template <class Api>
class gatewaySender final : public ISmsSender, public IBaseSender {
 public:
  gatewaySender(ProviderSource provider, const SenderContext& context, const std::string& baseUrl)
      : api_(context.rest, baseUrl), base_(*this, std::move(provider), context.log, context.tracker) {}
  gatewaySender(const gatewaySender&) = delete;
  gatewaySender& operator=(const gatewaySender&) = delete;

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
  const Api api_;
  baseSender base_;
};

std::unique_ptr<ISmsSender> newEmptySender(const SenderContext& context);
std::unique_ptr<ISmsSender> newTurboMobiSender(ProviderSource provider, const SenderContext& context);
std::unique_ptr<ISmsSender> newSmsClubMobiSender(ProviderSource provider, const SenderContext& context);

}  // namespace kelvaro::server::sms_sender

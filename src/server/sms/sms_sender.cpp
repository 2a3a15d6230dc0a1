#include "server/sms/sms_sender.h"

#include "server/sms/sms_sender_internal.h"

namespace kelvaro::server::sms {
namespace {

// The gateway of the empty sender: nothing can be sent through it or read from it.
class EmptyGateway final : public restapi::smsapi::IGateway {
 public:
  Result<restapi::smsapi::SendReceipt> SendSms(const std::vector<std::string>&, std::string_view) const override {
    return Fail("empty sender");
  }
  restapi::smsapi::BalanceResult Balance() const override { return {-1, Error("empty sender")}; }
};

// The client for `provider`, picked by its exact, case-sensitive name; null for any other name.
SmsSender::Gateway newGateway(const settings::SmsProvider& provider, const SenderContext& context) {
  const restapi::smsapi::GatewayKind* gateway = restapi::smsapi::FindGateway(provider.SmsProviderName);
  if (gateway == nullptr) return nullptr;
  return gateway->newClient(context.rest, context.baseUrls.Of(*gateway), provider);
}

std::unique_ptr<ISmsSender> newEmptySender(const SenderContext& context) {
  return std::make_unique<SmsSender>(nullptr, std::make_unique<EmptyGateway>(), context.log, context.tracker,
                                     context.reportFlushes);
}

}  // namespace

SmsSender::SmsSender(settings::SmsProvider& entry, Gateway gateway, ProcessLog& log, tracking::IErrorTracker& tracker,
                     notify::NoticeQueue* reportFlushes)
    : provider_(&entry), gateway_(std::move(gateway)), log_(log), tracker_(tracker), reportFlushes_(reportFlushes) {}

SmsSender::SmsSender(std::unique_ptr<settings::SmsProvider> ownCopy, Gateway gateway, ProcessLog& log,
                     tracking::IErrorTracker& tracker, notify::NoticeQueue* reportFlushes)
    : ownCopy_(std::move(ownCopy)), provider_(ownCopy_.get()), gateway_(std::move(gateway)), log_(log),
      tracker_(tracker), reportFlushes_(reportFlushes) {}

restapi::smsapi::BalanceResult SmsSender::Balance() { return gateway_->Balance(); }

std::string SmsSender::Originator() const { return provider_ != nullptr ? provider_->SmsOriginator : "Empty Sender"; }

Result<restapi::smsapi::SendReceipt> SmsSender::SendSms(const std::vector<std::string>& phones,
                                                        const storage::SmsTemplate& smsTemplate) {
  if (phones.empty()) return Fail("phones is empty");
  auto sent = gateway_->SendSms(phones, smsTemplate.Message);
  if (sent) return sent;
  const std::string text = "Failed to send sms - " + sent.error().Message();
  log_.Write(text);
  tracker_.CaptureException(text);
  if (reportFlushes_ != nullptr) {
    reportFlushes_->Post(text, [&tracker = tracker_] { tracker.Flush(tracking::kReportFlushLimit); });
  } else {
    tracker_.Flush(tracking::kReportFlushLimit);
  }
  // The caller gets the gateway's own text, not the longer report.
  return sent;
}

std::unique_ptr<ISmsSender> NewSmsSender(settings::Providers& providers, const SenderContext& context) {
  settings::SmsProvider* head = providers.First();
  if (head == nullptr) return newEmptySender(context);
  auto gateway = newGateway(*head, context);
  // A name other than the gateways' gets the empty sender, which keeps no provider.
  if (!gateway) return newEmptySender(context);
  return std::make_unique<SmsSender>(*head, std::move(gateway), context.log, context.tracker,
                                     context.reportFlushes);
}

std::unique_ptr<ISmsSender> NewSmsSenderFor(const settings::SmsProvider& provider, const SenderContext& context) {
  // On the heap, so that the gateway made for the copy still refers to it once the sender keeps it.
  auto copy = std::make_unique<settings::SmsProvider>(provider);
  auto gateway = newGateway(*copy, context);
  if (!gateway) return newEmptySender(context);
  return std::make_unique<SmsSender>(std::move(copy), std::move(gateway), context.log, context.tracker,
                                     context.reportFlushes);
}

std::unique_ptr<ISmsSender> NewSmsSenderByName(const settings::Providers& providers, std::string_view name,
                                               const SenderContext& context) {
  auto found = providers.ProviderByName(name);
  if (!found) return newEmptySender(context);
  return NewSmsSenderFor(*found, context);
}

}  // namespace kelvaro::server::sms

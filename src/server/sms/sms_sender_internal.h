#pragma once

// The sender behind the factories of sms_sender.h; no other package includes this header.

#include <memory>
#include <string>
#include <vector>

#include "restapi/smsapi/gateway.h"
#include "server/sms/sms_sender.h"

namespace kelvaro::server::sms {

// The one sender: the steps every send shares (the empty-list test, the failure log line, the error
// report) over the gateway client made for its provider record. The record is the list entry itself
// or a copy the sender keeps; a sender without one is the empty sender, over a gateway that refuses
// everything.
class SmsSender final : public ISmsSender {
 public:
  using Gateway = std::unique_ptr<const restapi::smsapi::IGateway>;

  // Works on the list entry itself, so that marks made through CurrentSmsProvider land on the list.
  // `gateway` is made for `entry`.
  // `reportFlushes`: see SenderContext.
  SmsSender(settings::SmsProvider& entry, Gateway gateway, ProcessLog& log, tracking::IErrorTracker& tracker,
            notify::NoticeQueue* reportFlushes = nullptr);
  // Works on a record it keeps (`gateway` is made for it), or on none when `ownCopy` is null.
  SmsSender(std::unique_ptr<settings::SmsProvider> ownCopy, Gateway gateway, ProcessLog& log,
            tracking::IErrorTracker& tracker, notify::NoticeQueue* reportFlushes = nullptr);
  SmsSender(const SmsSender&) = delete;
  SmsSender& operator=(const SmsSender&) = delete;

  restapi::smsapi::BalanceResult Balance() override;
  settings::SmsProvider* CurrentSmsProvider() override { return provider_; }
  // The provider's SmsOriginator; "Empty Sender" without a provider.
  std::string Originator() const override;
  // "phones is empty" for an empty list (nothing else happens). Only the template's Message goes to
  // the gateway. A failure is logged as "Failed to send sms - " + text, reported and flushed, and
  // returned unchanged; the wait for the report goes to the context's notice queue when it has one.
  // A send the gateway took comes back with the recipients it refused.
  [[nodiscard]] Result<restapi::smsapi::SendReceipt> SendSms(const std::vector<std::string>& phones,
                                     const storage::SmsTemplate& smsTemplate) override;

 private:
  const std::unique_ptr<settings::SmsProvider> ownCopy_;  // null when the list owns the record, or for none
  settings::SmsProvider* const provider_;                  // the list entry or *ownCopy_; null for none
  const Gateway gateway_;  // made for *provider_ and may refer to it, so declared after ownCopy_
  ProcessLog& log_;
  tracking::IErrorTracker& tracker_;
  notify::NoticeQueue* const reportFlushes_;
};

}  // namespace kelvaro::server::sms

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process_log.h"
#include "restapi/smsapi/gateway.h"
#include "restapi/smsapi/gateways.h"
#include "restapi/utils.h"
#include "server/notify/notice_queue.h"
#include "settings/settings.h"
#include "storage/sms_template.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server::sms {

// What users of a sender see. A sender is short-lived: made, used and dropped by one task.
class ISmsSender {
 public:
  virtual ~ISmsSender() = default;
  virtual restapi::smsapi::BalanceResult Balance() = 0;
  // The provider the sender works for (for NewSmsSender, the list entry itself), or null.
  virtual settings::SmsProvider* CurrentSmsProvider() = 0;
  // The sender name that recipients see.
  virtual std::string Originator() const = 0;
  // Sends the template's Message to every phone; "phones is empty" for an empty list. A gateway
  // failure is logged ("Failed to send sms - " + text) and reported before it is returned. A send the
  // gateway took is a success, with the recipients it refused, if any.
  [[nodiscard]] virtual Result<restapi::smsapi::SendReceipt> SendSms(const std::vector<std::string>& phones,
                                             const storage::SmsTemplate& smsTemplate) = 0;
};

// The pieces of the program that senders use; all must outlive the senders.
struct SenderContext {
  const restapi::RestClient& rest;
  restapi::smsapi::GatewayBaseUrls baseUrls;
  ProcessLog& log;
  tracking::IErrorTracker& tracker;
  // Where the service waits for a failure's error report to leave, so that the send does not wait
  // for it; without one (the commands) the send itself waits.
  notify::NoticeQueue* reportFlushes = nullptr;
};

// The sender for the head of `providers` (its provider is the list entry itself, valid until the
// list is reordered), or the empty sender for an empty list or a name other than the gateways'.
std::unique_ptr<ISmsSender> NewSmsSender(settings::Providers& providers, const SenderContext& context);
// The sender for a copy of `provider`, which the sender keeps (so it stays right however the list is
// reordered meanwhile), or the empty sender for a name other than the gateways'.
std::unique_ptr<ISmsSender> NewSmsSenderFor(const settings::SmsProvider& provider, const SenderContext& context);
// The sender for a copy of the provider named `name`, or the empty sender when none has that name.
std::unique_ptr<ISmsSender> NewSmsSenderByName(const settings::Providers& providers, std::string_view name,
                                               const SenderContext& context);

}  // namespace kelvaro::server::sms

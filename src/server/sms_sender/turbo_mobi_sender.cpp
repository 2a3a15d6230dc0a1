/*
 * Builds the sender over TurboSmsApi at context.turboSmsBaseUrl and moves the provider into it;
 * newSmsSender has ruled out a null one before calling.
 */
#include "restapi/smsapi/turbosms/turbo_sms_api.h"
#include "server/sms_sender/sms_sender_internal.h"

namespace kelvaro::server::sms_sender {

// The sender over the TurboSMS gateway.
using turboMobiSender = gatewaySender<restapi::smsapi::turbosms::TurboSmsApi>;

std::unique_ptr<ISmsSender> newTurboMobiSender(ProviderSource provider, const SenderContext& context) {
  return std::make_unique<turboMobiSender>(std::move(provider), context, context.turboSmsBaseUrl);
}

}  // namespace kelvaro::server::sms_sender

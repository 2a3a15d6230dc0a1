/*
 * Builds the sender whose requests and balance reads go through SmsClubMobiApi at
 * context.smsClubBaseUrl; the provider must not be null, since gatewaySender dereferences it.
 */
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"
#include "server/sms_sender/sms_sender_internal.h"

namespace kelvaro::server::sms_sender {

// The sender over the SMSClub gateway.
using smsClubMobiSender = gatewaySender<restapi::smsapi::smsclubmobi::SmsClubMobiApi>;

std::unique_ptr<ISmsSender> newSmsClubMobiSender(ProviderSource provider, const SenderContext& context) {
  return std::make_unique<smsClubMobiSender>(std::move(provider), context, context.smsClubBaseUrl);
}

}  // namespace kelvaro::server::sms_sender

/*
 * Chooses a sender for the first provider of the list or for one looked up by name. Both ways meet
 * in newSmsSender, and a missing or unknown provider yields the empty sender, not a null pointer.
 */
#include "server/sms_sender/sms_sender.h"

#include "server/sms_sender/sms_sender_internal.h"

namespace kelvaro::server::sms_sender {
namespace {

const settings::SmsProvider* peek(const ProviderSource& source) {
  if (const auto* entry = std::get_if<settings::SmsProvider*>(&source)) return *entry;
  return &std::get<settings::SmsProvider>(source);
}

// Picks the gateway by the provider's exact, case-sensitive name; any other name gets the empty
// sender, which keeps no provider.
std::unique_ptr<ISmsSender> newSmsSender(ProviderSource provider, const SenderContext& context) {
  const settings::SmsProvider* p = peek(provider);
  if (p == nullptr) return newEmptySender(context);
  // p may point into provider, so the name is compared before the move and p is not read after it.
  if (p->SmsProviderName == "smsclub") return newSmsClubMobiSender(std::move(provider), context);
  if (p->SmsProviderName == "turbosms") return newTurboMobiSender(std::move(provider), context);
  return newEmptySender(context);
}

}  // namespace

// The sender works on the list entry itself, so providers must outlive it.
std::unique_ptr<ISmsSender> NewSmsSender(settings::Providers& providers, const SenderContext& context) {
  return newSmsSender(providers.First(), context);
}

std::unique_ptr<ISmsSender> NewSmsSenderByName(const settings::Providers& providers, std::string_view name,
                                               const SenderContext& context) {
  // This is a copy, so changes made through the sender's provider do not reach the list.
  auto provider = providers.ProviderByName(name);
  if (!provider) return newEmptySender(context);
  return newSmsSender(std::move(*provider), context);
}

}  // namespace kelvaro::server::sms_sender

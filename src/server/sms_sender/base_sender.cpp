/*
 * Carries out the send steps the senders share: baseSender settles where the provider lives, hands
 * the request to the concrete sender and reports a failure.
 */
#include "server/sms_sender/sms_sender_internal.h"

namespace kelvaro::server::sms_sender {
namespace {

settings::SmsProvider* attach(ProviderSource& source, std::optional<settings::SmsProvider>& ownCopy) {
  if (auto* entry = std::get_if<settings::SmsProvider*>(&source)) return *entry;
  // The pointer returned below is valid only as long as ownCopy, so the caller passes its own
  // member.
  ownCopy = std::move(std::get<settings::SmsProvider>(source));
  return &*ownCopy;
}

}  // namespace

// ownCopy_ is declared before provider_, so it already exists when attach fills it; in the reverse
// order attach would write to an unconstructed member.
baseSender::baseSender(IBaseSender& performer, ProviderSource provider, ProcessLog& log,
                       tracking::IErrorTracker& tracker)
    : performer_(performer), provider_(attach(provider, ownCopy_)), log_(log), tracker_(tracker) {}

std::string baseSender::Originator() const { return provider_ != nullptr ? provider_->SmsOriginator : ""; }

Result<void> baseSender::SendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate) {
  if (phones.empty()) return Fail("phones is empty");
  auto sent = performer_.DoSendSmsRequest(phones, smsTemplate, provider_);
  if (sent) return {};
  const std::string text = "Failed to send sms - " + sent.error().Message();
  log_.Write(text);
  tracker_.CaptureException(text);
  tracker_.Flush(tracking::kReportFlushLimit);
  // The caller gets the gateway's own text, not the longer report.
  return sent;
}

}  // namespace kelvaro::server::sms_sender

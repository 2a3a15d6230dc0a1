#include "server/sms_dispatcher.h"

#include <charconv>
#include <cmath>

namespace kelvaro::server {
namespace {

constexpr std::string_view kApiFailure = "Kelvaro - Sms Gateway API failure";
constexpr std::string_view kBalanceFailure = "Kelvaro - Sms Gateway Balance failure";
constexpr std::string_view kNoProvidersLeft = "There are no sms providers to use anymore!!!";

}  // namespace

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

SmsDispatcher::~SmsDispatcher() {
  stop_.request_stop();
  if (resumeTask_.joinable()) resumeTask_.join();
}

settings::SmsProvider* SmsDispatcher::failedProvider(sms_sender::ISmsSender& sender) {
  // A head entry with neither gateway's name gets the empty sender, which names no provider: mark
  // the entry itself, or the loop would never move past it.
  settings::SmsProvider* provider = sender.CurrentSmsProvider();
  return provider != nullptr ? provider : providerList_.First();
}

void SmsDispatcher::TrySendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate) {
  if (SmsSendingSuspended()) return;
  for (;;) {
    if (providerList_.ProvidersWithoutErrors() == 0) {
      suspend(kApiFailure);
      return;
    }
    const auto sender = sms_sender::NewSmsSender(providerList_, senderContext_);
    const auto sent = sender->SendSms(phones, smsTemplate);
    metrics_.SmsSent(headName(), sent ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
    if (sent) {
      console_.PrintSuccess("SMS message(s) sent successfully");
      providerList_.ClearErrors();
      metrics_.ProvidersNow(providerList_);
      return;
    }
    const std::string& text = sent.error().Message();
    console_.PrintError(Error("SMS message(s) failed - " + text));
    notifier_.CaptureExceptionAlert(kApiFailure, text);
    if (settings::SmsProvider* provider = failedProvider(*sender)) provider->LastError = sent.error();
    shift();
  }
}

void SmsDispatcher::CheckSmsProviderBalanceAndShiftIfNeeded() {
  if (SmsSendingSuspended()) return;
  providerList_.ClearErrors();
  for (;;) {
    if (providerList_.ProvidersWithoutErrors() == 0) {
      suspend(kBalanceFailure);
      return;
    }
    const auto sender = sms_sender::NewSmsSender(providerList_, senderContext_);
    settings::SmsProvider* provider = failedProvider(*sender);
    const std::string name = provider != nullptr ? provider->SmsProviderName : "";
    console_.Line("Checking balance...");
    const restapi::smsapi::BalanceResult balance = sender->Balance();
    metrics_.BalanceChecked(name, balance.error ? metrics::Outcome::kFailed : metrics::Outcome::kOk, balance.balance);
    if (balance.error) {
      console_.PrintError(Error("SMS provider <" + name + "> balance failed"));
      notifier_.CaptureExceptionAlert(kApiFailure, balance.error->Message());
      if (provider) provider->LastError = *balance.error;
      shift();
      continue;
    }
    const double minimum = settings_.MinimumSmsProviderBalance();
    // NaN is not below the minimum, so it passes, as any comparison with NaN is false.
    if (balance.balance < minimum) {
      const std::string text = "The balance for provider <" + name + "> is too low: " + FormatNumber(balance.balance) +
                               " minimum is " + FormatNumber(minimum);
      if (provider) provider->LastError = Error(text);
      console_.PrintError(Error(text));
      console_.Line("SMS provider changed");
      notifier_.CaptureExceptionAlert(kBalanceFailure, text);
      shift();
      continue;
    }
    console_.Line("Provider: <" + name + ">, balance: " + FormatNumber(balance.balance) +
                  " [ok] minimum: " + FormatNumber(minimum));
    metrics_.ProvidersNow(providerList_);
    return;
  }
}

std::string SmsDispatcher::headName() {
  const settings::SmsProvider* head = providerList_.First();
  return head != nullptr ? head->SmsProviderName : "";
}

void SmsDispatcher::shift() {
  // Moving the only provider changes nothing and is not counted.
  if (providerList_.Entries().size() > 1) metrics_.ProviderShifted();
  providerList_.Shift();
  metrics_.ProvidersNow(providerList_);
}

void SmsDispatcher::suspend(std::string_view subject) {
  smsSendingSuspended_.store(true, std::memory_order_release);
  const auto window = settings_.SmsSendTimeoutAfterErrors();
  metrics_.ProvidersNow(providerList_);
  metrics_.SendingSuspended(window);
  notifier_.CaptureExceptionAlert(subject, kNoProvidersLeft);
  if (window <= std::chrono::minutes::zero()) {
    // No window configured: resume at once rather than stay silent until a restart.
    providerList_.ClearErrors();
    smsSendingSuspended_.store(false, std::memory_order_release);
    metrics_.SendingResumed();
    metrics_.ProvidersNow(providerList_);
    return;
  }
  // The previous resume task, if any, has already lowered the flag and ended.
  if (resumeTask_.joinable()) resumeTask_.join();
  resumeTask_ = std::thread([this, window, stop = stop_.get_token()] {
    clock_.SleepUnless(window, stop);
    providerList_.ClearErrors();
    // Before the flag goes down: afterwards the observer's task may change the list again.
    metrics_.ProvidersNow(providerList_);
    metrics_.SendingResumed();
    smsSendingSuspended_.store(false, std::memory_order_release);
  });
}

}  // namespace kelvaro::server

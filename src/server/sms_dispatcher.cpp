#include "server/sms_dispatcher.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>

#include "common/number_text.h"

namespace kelvaro::server {
namespace {

constexpr std::string_view kApiFailure = "Kelvaro - Sms Gateway API failure";
constexpr std::string_view kBalanceFailure = "Kelvaro - Sms Gateway Balance failure";
constexpr std::string_view kRecipientsRefused = "Kelvaro - Sms recipients refused";
constexpr std::string_view kNoProvidersLeft = "There are no sms providers to use anymore!!!";

}  // namespace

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

void SmsDispatcher::reportRefused(sms_sender::ISmsSender& sender, const restapi::smsapi::SendReceipt& receipt) {
  // The gateway took the text but not every number: the send stands (the others got it), and the
  // operators learn which subscribers did not.
  if (receipt.refused.empty()) return;
  const settings::SmsProvider* provider = sender.CurrentSmsProvider();
  const std::string list = restapi::smsapi::DescribeRefused(receipt.refused);
  console_.PrintError(Error("SMS message(s) not sent to " + list));
  notifier_.CaptureExceptionAlert(
      kRecipientsRefused,
      "Provider <" + (provider != nullptr ? provider->SmsProviderName : "") + "> refused recipient(s): " + list);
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
      reportRefused(*sender, *sent);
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
      const std::string text = "The balance for provider <" + name + "> is too low: " +
                               NumberText(balance.balance, NumberForm::kNoExponent) + " minimum is " +
                               NumberText(minimum, NumberForm::kNoExponent);
      if (provider) provider->LastError = Error(text);
      console_.PrintError(Error(text));
      console_.Line("SMS provider changed");
      notifier_.CaptureExceptionAlert(kBalanceFailure, text);
      shift();
      continue;
    }
    console_.Line("Provider: <" + name + ">, balance: " + NumberText(balance.balance, NumberForm::kNoExponent) +
                  " [ok] minimum: " + NumberText(minimum, NumberForm::kNoExponent));
    metrics_.ProvidersNow(providerList_);
    return;
  }
}

void SmsDispatcher::SendCycle(const std::vector<SmsJob>& jobs) {
  const auto limit = static_cast<size_t>(std::max<int64_t>(1, settings_.SmsSendConcurrency()));
  if (limit > 1) {
    sendConcurrently(jobs, limit);
    if (!jobs.empty()) CheckSmsProviderBalanceAndShiftIfNeeded();
    return;
  }
  for (const SmsJob& job : jobs) {
    job.announce();
    if (job.phones == nullptr) continue;
    TrySendSms(*job.phones, *job.smsTemplate);
    CheckSmsProviderBalanceAndShiftIfNeeded();
  }
}

void SmsDispatcher::sendConcurrently(const std::vector<SmsJob>& jobs, size_t limit) {
  // One send in flight: its own sender, made for a copy of the head entry, so that the list can be
  // reordered while it runs.
  struct attempt {
    size_t job;
    std::unique_ptr<sms_sender::ISmsSender> sender;
    Result<restapi::smsapi::SendReceipt> result;
    std::jthread task;
  };
  std::list<attempt> inFlight;  // touched by this task only; the sends see their own entry
  std::mutex mutex;
  std::condition_variable ended;
  std::deque<attempt*> finished;  // guarded by mutex: sends that ended, in the order they did

  std::deque<size_t> fresh;    // jobs not yet announced, in cycle order
  std::deque<size_t> retries;  // failed jobs, to be tried again on the next provider first
  for (size_t i = 0; i < jobs.size(); ++i) fresh.push_back(i);
  // Every send in flight goes through the provider that was at the head when it started: the head
  // changes only when a send fails, and then nothing new starts until the sends in flight have
  // ended. `headMoved` tells whether that provider has been moved to the end already.
  bool failed = false;
  bool headMoved = false;

  for (;;) {
    while (!failed && inFlight.size() < limit && (!retries.empty() || !fresh.empty())) {
      size_t job = 0;
      if (!retries.empty()) {
        job = retries.front();
        retries.pop_front();
      } else {
        job = fresh.front();
        fresh.pop_front();
        jobs[job].announce();
        if (jobs[job].phones == nullptr) continue;
      }
      if (SmsSendingSuspended()) continue;
      if (providerList_.ProvidersWithoutErrors() == 0) {
        suspend(kApiFailure);
        continue;
      }
      attempt& a = inFlight.emplace_back();
      a.job = job;
      a.sender = sms_sender::NewSmsSenderFor(*providerList_.First(), senderContext_);
      const auto sendOne = [&a, &jobs, &mutex, &ended, &finished] {
        a.result = a.sender->SendSms(*jobs[a.job].phones, *jobs[a.job].smsTemplate);
        {
          const std::scoped_lock lock(mutex);
          finished.push_back(&a);
        }
        ended.notify_one();
      };
      try {
        a.task = std::jthread(sendOne);
      } catch (const std::system_error&) {
        // No task can be started now: this SMS goes out from here rather than not at all.
        sendOne();
      }
    }
    if (inFlight.empty()) return;  // nothing left to start either

    attempt* done = nullptr;
    {
      std::unique_lock lock(mutex);
      ended.wait(lock, [&] { return !finished.empty(); });
      done = finished.front();
      finished.pop_front();
    }
    done->task.join();
    // Once sending is suspended the list belongs to the resume task: results are still printed and
    // reported, but nothing is marked or cleared.
    const bool suspended = SmsSendingSuspended();
    const settings::SmsProvider* provider = done->sender->CurrentSmsProvider();
    metrics_.SmsSent(provider != nullptr ? provider->SmsProviderName : "",
                     done->result ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
    if (done->result) {
      console_.PrintSuccess("SMS message(s) sent successfully");
      if (!suspended) {
        providerList_.ClearErrors();
        metrics_.ProvidersNow(providerList_);
      }
      reportRefused(*done->sender, *done->result);
    } else {
      const std::string& text = done->result.error().Message();
      console_.PrintError(Error("SMS message(s) failed - " + text));
      notifier_.CaptureExceptionAlert(kApiFailure, text);
      if (!suspended && !providerList_.Entries().empty()) {
        // The provider of every send in flight: at the head until the first failure moved it.
        auto& entries = providerList_.Entries();
        (headMoved ? entries.back() : entries.front()).LastError = done->result.error();
        if (!headMoved) shift();
        headMoved = true;
      }
      retries.push_back(done->job);
      failed = true;
    }
    inFlight.remove_if([done](const attempt& a) { return &a == done; });
    if (inFlight.empty()) {
      failed = false;
      headMoved = false;
    }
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
  try {
    resumeTask_ = std::thread([this, window, stop = stop_.get_token()] {
      clock_.SleepUnless(window, stop);
      providerList_.ClearErrors();
      // Before the flag goes down: afterwards the observer's task may change the list again.
      metrics_.ProvidersNow(providerList_);
      metrics_.SendingResumed();
      smsSendingSuspended_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // Without the task nothing would ever resume: resume at once instead, and say so.
    console_.PrintError(Error(std::string("SMS sending resumes at once: cannot start the waiting task - ") + e.what()));
    providerList_.ClearErrors();
    // Before the flag goes down: afterwards the observer's task may change the list again.
    metrics_.ProvidersNow(providerList_);
    metrics_.SendingResumed();
    smsSendingSuspended_.store(false, std::memory_order_release);
  }
}

}  // namespace kelvaro::server

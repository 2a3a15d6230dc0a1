#include "server/sms/sms_dispatcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/text/number_text.h"

namespace kelvaro::server::sms {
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

settings::SmsProvider* SmsDispatcher::failedProvider(ISmsSender& sender) {
  // A head entry with neither gateway's name gets the empty sender, which names no provider: mark
  // the entry itself, or the loop would never move past it.
  settings::SmsProvider* provider = sender.CurrentSmsProvider();
  return provider != nullptr ? provider : providerList_.First();
}

std::unique_ptr<ISmsSender> SmsDispatcher::headSender() {
  const settings::SmsProvider* head = providerList_.First();
  return head != nullptr ? NewSmsSenderFor(*head, senderContext_)
                         : NewSmsSender(providerList_, senderContext_);
}

void SmsDispatcher::reportRefused(const std::string& provider, const restapi::smsapi::SendReceipt& receipt) {
  // The gateway took the text but not every number: the send stands (the others got it), and the
  // operators learn which subscribers did not.
  if (receipt.refused.empty()) return;
  const std::string list = restapi::smsapi::DescribeRefused(receipt.refused);
  console_.PrintError(Error("SMS message(s) not sent to " + list));
  notifier_.CaptureExceptionAlert(kRecipientsRefused, "Provider <" + provider + "> refused recipient(s): " + list);
}

SmsDispatcher::Round SmsDispatcher::newRound() {
  const settings::SmsProvider* head = providerList_.First();
  return Round{headName(), false, head != nullptr ? std::optional(*head) : std::nullopt};
}

bool SmsDispatcher::settle(Round& round, const Result<restapi::smsapi::SendReceipt>& sent, const SmsJob* job) {
  // Once sending is suspended the list belongs to the resume task: results are still printed and
  // reported, but nothing is marked or cleared.
  const bool suspended = SmsSendingSuspended();
  // Counted under the configured name, also when no gateway has that name.
  metrics_.SmsSent(round.provider, sent ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
  if (sent) {
    console_.PrintSuccess("SMS message(s) sent successfully");
    if (!suspended) {
      providerList_.ClearErrors();
      metrics_.ProvidersNow(providerList_);
    }
    const bool followed = follower_ != nullptr && job != nullptr && job->text && round.account;
    if (followed) {
      // The follower tries the refused recipients again and tells the operators of whoever it misses.
      if (!sent->refused.empty()) {
        console_.PrintError(Error("SMS message(s) not sent to " + restapi::smsapi::DescribeRefused(sent->refused)));
      }
      follower_->Accepted({*round.account, *sent, job->change, job->text->phones, job->text->sms.Message});
    } else {
      reportRefused(round.provider, *sent);
    }
    return true;
  }
  const std::string& text = sent.error().Message();
  console_.PrintError(Error("SMS message(s) failed - " + text));
  notifier_.CaptureExceptionAlert(kApiFailure, text);
  if (!suspended && !providerList_.Entries().empty()) {
    // The round's provider is at the head until its first failure moves it to the end; nothing else
    // reorders the list while the round runs.
    auto& entries = providerList_.Entries();
    (round.moved ? entries.back() : entries.front()).LastError = sent.error();
    if (!round.moved) shift();
    round.moved = true;
  }
  return false;
}

void SmsDispatcher::TrySendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate) {
  trySendSms(phones, smsTemplate, nullptr);
}

void SmsDispatcher::trySendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate,
                               const SmsJob* job) {
  if (SmsSendingSuspended()) return;
  for (;;) {
    if (providerList_.ProvidersWithoutErrors() == 0) {
      suspend(kApiFailure);
      return;
    }
    Round round = newRound();
    if (settle(round, headSender()->SendSms(phones, smsTemplate), job)) return;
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
    const auto sender = NewSmsSender(providerList_, senderContext_);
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

void SmsDispatcher::SendCycle(const std::vector<SmsJob>& jobs, const std::function<bool()>& mayGoOn) {
  const auto limit = static_cast<size_t>(std::max<int64_t>(1, settings_.SmsSendConcurrency()));
  if (limit > 1) {
    sendConcurrently(jobs, limit, mayGoOn);
    if (!jobs.empty()) CheckSmsProviderBalanceAndShiftIfNeeded();
    return;
  }
  for (const SmsJob& job : jobs) {
    if (mayGoOn && !mayGoOn()) return;
    job.announce();
    if (job.text) trySendSms(job.text->phones, job.text->sms, &job);
    // Before the balance check: a stop during it must not send this SMS again.
    if (job.handled) job.handled();
    if (job.text) CheckSmsProviderBalanceAndShiftIfNeeded();
  }
}

// The tasks that carry one cycle's concurrent sends: at most `size`, each started when a send finds
// no free one, all ended when the pool goes. A send for which no task can be started goes out on the
// caller's task instead. Used by one caller task; the sends' results come back in the order they
// end.
class SmsDispatcher::SendPool {
 public:
  struct Send {
    size_t job = 0;
    std::unique_ptr<ISmsSender> sender;
    std::optional<Result<restapi::smsapi::SendReceipt>> result;  // set once the send has ended
    bool onTask = false;
  };

  SendPool(const std::vector<SmsJob>& jobs, size_t size, ITaskStarter& starter, cli_utils::Console& console)
      : jobs_(jobs), size_(size), starter_(starter), console_(console) {}
  ~SendPool() {
    {
      const std::scoped_lock lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& task : tasks_) task.join();  // only tasks that started are kept
  }
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  void Submit(Send send) {
    if (onTasks_ >= tasks_.size() && tasks_.size() < size_) {
      auto started = starter_.Start([this] { work(); });
      if (started) {
        tasks_.push_back(std::move(*started));
      } else if (!startRefused_) {
        // Said once per cycle: the cycle goes on, more slowly, and nothing is lost.
        startRefused_ = true;
        console_.PrintError(Error("SMS sent from the observer's own task: " + started.error().Message()));
      }
    }
    if (onTasks_ >= tasks_.size()) {
      run(send);
      const std::scoped_lock lock(mutex_);
      ended_.push_back(std::move(send));
      return;
    }
    ++onTasks_;
    send.onTask = true;
    {
      const std::scoped_lock lock(mutex_);
      waiting_.push_back(std::move(send));
    }
    work_.notify_one();
  }

  // The next send to have ended; waits for one. Call only while a submitted send is not collected.
  Send NextEnded() {
    std::unique_lock lock(mutex_);
    endedOne_.wait(lock, [this] { return !ended_.empty(); });
    Send send = std::move(ended_.front());
    ended_.pop_front();
    if (send.onTask) --onTasks_;
    return send;
  }

 private:
  void run(Send& send) {
    const SmsJob::Text& text = *jobs_[send.job].text;
    send.result = send.sender->SendSms(text.phones, text.sms);
  }

  void work() {
    for (;;) {
      Send send;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        send = std::move(waiting_.front());
        waiting_.pop_front();
      }
      run(send);
      {
        const std::scoped_lock lock(mutex_);
        ended_.push_back(std::move(send));
      }
      endedOne_.notify_one();
    }
  }

  const std::vector<SmsJob>& jobs_;
  const size_t size_;
  ITaskStarter& starter_;
  cli_utils::Console& console_;
  // The caller's alone: the tasks that started, and the sends handed to them and not yet collected.
  std::vector<std::thread> tasks_;
  size_t onTasks_ = 0;
  bool startRefused_ = false;

  std::mutex mutex_;
  std::condition_variable work_;      // a send waits for a task, or the pool closes
  std::condition_variable endedOne_;  // a send has ended
  // Guarded by mutex_.
  std::deque<Send> waiting_;
  std::deque<Send> ended_;
  bool closing_ = false;
};

void SmsDispatcher::sendConcurrently(const std::vector<SmsJob>& jobs, size_t limit,
                                     const std::function<bool()>& mayGoOn) {
  SendPool pool(jobs, limit, tasks_, console_);
  std::deque<size_t> fresh;    // jobs not yet announced, in cycle order
  std::deque<size_t> retries;  // failed jobs, to be tried again on the next provider first
  for (size_t i = 0; i < jobs.size(); ++i) fresh.push_back(i);
  // Every send in flight belongs to one round, through the provider that was at the head when the
  // round began; the round ends when nothing is in flight any more.
  std::optional<Round> round;
  size_t inFlight = 0;
  bool failed = false;  // a send of the round failed: nothing new starts until the round has ended

  const auto handled = [&jobs](size_t job) {
    if (jobs[job].handled) jobs[job].handled();
  };

  for (;;) {
    while (!failed && inFlight < limit && (!retries.empty() || !fresh.empty())) {
      if (mayGoOn && !mayGoOn()) {
        retries.clear();
        fresh.clear();
        break;
      }
      size_t job = 0;
      if (!retries.empty()) {
        job = retries.front();
        retries.pop_front();
      } else {
        job = fresh.front();
        fresh.pop_front();
        jobs[job].announce();
        if (!jobs[job].text) {
          handled(job);
          continue;
        }
      }
      if (SmsSendingSuspended()) {
        handled(job);
        continue;
      }
      if (providerList_.ProvidersWithoutErrors() == 0) {
        suspend(kApiFailure);
        handled(job);
        continue;
      }
      if (!round) round = newRound();
      pool.Submit({job, headSender(), std::nullopt, false});
      ++inFlight;
    }
    if (inFlight == 0) return;  // nothing left to start either

    const SendPool::Send done = pool.NextEnded();
    --inFlight;
    if (settle(*round, *done.result, &jobs[done.job])) {
      handled(done.job);
    } else {
      retries.push_back(done.job);
      failed = true;
    }
    if (inFlight == 0) {
      round.reset();
      failed = false;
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

void SmsDispatcher::resume() {
  providerList_.ClearErrors();
  // Before the flag goes down: afterwards the observer's task may change the list again.
  metrics_.ProvidersNow(providerList_);
  metrics_.SendingResumed();
  smsSendingSuspended_.store(false, std::memory_order_release);
}

void SmsDispatcher::suspend(std::string_view subject) {
  smsSendingSuspended_.store(true, std::memory_order_release);
  const auto window = settings_.SmsSendTimeoutAfterErrors();
  metrics_.ProvidersNow(providerList_);
  metrics_.SendingSuspended(window);
  notifier_.CaptureExceptionAlert(subject, kNoProvidersLeft);
  if (window <= std::chrono::minutes::zero()) {
    // No window configured: resume at once rather than stay silent until a restart.
    resume();
    return;
  }
  // The previous resume task, if any, has already lowered the flag and ended.
  if (resumeTask_.joinable()) resumeTask_.join();
  auto started = tasks_.Start([this, window, stop = stop_.get_token()] {
    clock_.SleepUnless(window, stop);
    resume();
  });
  if (started) {
    resumeTask_ = std::move(*started);
    return;
  }
  // Without the task nothing would ever resume: resume at once instead, and say so.
  console_.PrintError(Error("SMS sending resumes at once: " + started.error().Message()));
  resume();
}

}  // namespace kelvaro::server::sms

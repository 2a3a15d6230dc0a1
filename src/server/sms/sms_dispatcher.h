#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/task.h"
#include "metrics/metrics.h"
#include "server/notify/alert_notifier.h"
#include "server/sms/sms_follower.h"
#include "server/sms/sms_sender.h"
#include "settings/settings.h"
#include "storage/sms_template.h"

namespace kelvaro::server::sms {

// One SMS of an observer cycle, owning all it needs, so that it can be sent after the subscriptions
// it came from have changed: what to print as its turn comes, and the text with its phones. A job
// without a text only prints: it stands for an SMS that cannot be sent, whose turn is told in the
// cycle's order. `handled` (when set) is called on the observer's task once the job is done with for
// good: its text accepted by a gateway, or given up (no provider left, sending suspended), or only
// printed. `change` is the alert change the SMS tells of, for the following of its delivery.
struct SmsJob {
  struct Text {
    std::vector<std::string> phones;
    storage::SmsTemplate sms;
  };
  std::function<void()> announce;
  std::optional<Text> text;
  std::function<void()> handled;
  AlertChange change;
};

// Sends the alarm and clear texts through the provider at the head of ProviderList, moving a
// provider that fails (a send, a balance query, or a balance below the minimum) to the end of the
// list, and suspending all sending for SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES when no provider
// is left. The operations run on the alert observer's task only (SendCycle's sends may run on tasks
// of their own, but their results are acted on in the observer's task); the resume task is the only
// other task that touches the provider list, and only while sending is suspended. Every attempt,
// balance query, shift and suspension is counted in `metrics`, which also gets the list after each
// change. Tasks are started through `tasks`; a task that cannot start never loses an SMS.
class SmsDispatcher {
 public:
  SmsDispatcher(const settings::Settings& settings, settings::Providers& providerList, cli_utils::Console& console,
                notify::AlertNotifier& notifier, SenderContext senderContext, IClock& clock,
                metrics::Metrics& metrics, ITaskStarter& tasks, ISmsFollower* follower = nullptr)
      : settings_(settings), providerList_(providerList), console_(console), notifier_(notifier),
        senderContext_(std::move(senderContext)), clock_(clock), metrics_(metrics), tasks_(tasks),
        follower_(follower) {}
  ~SmsDispatcher();
  SmsDispatcher(const SmsDispatcher&) = delete;
  SmsDispatcher& operator=(const SmsDispatcher&) = delete;

  // Sends `smsTemplate` to `phones`, trying each usable provider at most once. A text that cannot be
  // sent is dropped; failures are printed and reported here.
  void TrySendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate);
  // Checks the head provider's balance and moves on while it cannot be read or is below the minimum.
  void CheckSmsProviderBalanceAndShiftIfNeeded();
  // Sends the SMS of one observer cycle, in order. With a follower (`follower`, given when delivery
  // reports are on), each send a gateway takes is handed to it with its job's change, and the
  // recipients a gateway refused are left to it instead of a notice of their own. With SMS_SEND_CONCURRENCY 1, each is announced,
  // sent with TrySendSms and followed by a balance check. With more, up to that many go out at once
  // through the head provider, each on a task of a small pool (or on the caller's task when no task
  // can be started); each result is acted on as TrySendSms would, in the order the sends end, and the
  // balance is checked once after the last. Once a send has failed, no new one starts until those in
  // flight have ended, so the next provider takes over from a settled list. Once `mayGoOn` (when
  // given) says no, no further SMS is announced or started; those in flight are settled.
  void SendCycle(const std::vector<SmsJob>& jobs, const std::function<bool()>& mayGoOn = {});

  bool SmsSendingSuspended() const { return smsSendingSuspended_.load(std::memory_order_acquire); }

 private:
  // The sends that go through one provider: the head of the list when the round began. The head
  // moves only when one of them fails, and then no new send starts until the round has ended.
  struct Round {
    std::string provider;  // its configured name, whether or not a gateway has that name
    bool moved = false;    // a failure of this round has marked it and moved it to the end
    std::optional<settings::SmsProvider> account;  // a copy of that head entry, for the follower
  };
  class SendPool;

  // A sender for the head provider, for a copy of it, so that the list may be reordered meanwhile.
  std::unique_ptr<ISmsSender> headSender();
  // What a send's result means, at any concurrency: the line, the count, the mark of the round's
  // provider and its move to the end, the operator notice. True when the text was sent.
  // `job` (none for a lone TrySendSms) is the job the send was for.
  bool settle(Round& round, const Result<restapi::smsapi::SendReceipt>& sent, const SmsJob* job = nullptr);
  void trySendSms(const std::vector<std::string>& phones, const storage::SmsTemplate& smsTemplate, const SmsJob* job);
  Round newRound();
  void suspend(std::string_view subject);
  // Ends a suspension: the marks go, then the flag.
  void resume();
  // Tells the operators of the recipients a gateway refused in a send it took.
  void reportRefused(const std::string& provider, const restapi::smsapi::SendReceipt& receipt);
  void sendConcurrently(const std::vector<SmsJob>& jobs, size_t limit, const std::function<bool()>& mayGoOn);
  // Shift, counted and published.
  void shift();
  // The head provider's name; empty for an empty list.
  std::string headName();
  // The provider to mark for a sender's failure: its own, or the head entry for the empty sender.
  settings::SmsProvider* failedProvider(ISmsSender& sender);

  const settings::Settings& settings_;
  settings::Providers& providerList_;
  cli_utils::Console& console_;
  notify::AlertNotifier& notifier_;
  const SenderContext senderContext_;
  IClock& clock_;
  metrics::Metrics& metrics_;
  ITaskStarter& tasks_;
  ISmsFollower* const follower_;  // none: deliveries are not followed
  // Up while sending is suspended; raised and lowered with release order, tested with acquire
  // order, so that a task that sees it down also sees the marks the resume task cleared.
  std::atomic<bool> smsSendingSuspended_{false};
  std::stop_source stop_;  // ends a resume task's wait when the dispatcher goes away
  std::thread resumeTask_;
};

}  // namespace kelvaro::server::sms

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/error.h"
#include "common/task.h"
#include "metrics/metrics.h"
#include "restapi/smsapi/gateway.h"
#include "server/delivery/alert_changes.h"
#include "server/notify/alert_notifier.h"
#include "server/pair/coordinator.h"
#include "server/sms/sms_follower.h"
#include "server/sms/sms_sender.h"
#include "settings/settings.h"

namespace kelvaro::server::delivery {

// The periods of the follower; tests shorten them.
struct FollowerTiming {
  // How often the task looks for work: new sends, status requests that are due, SMS past the bound.
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  // The least time between two status requests of one account, and from an account's first
  // followed SMS to its first status request.
  std::chrono::nanoseconds statusSpacing = std::chrono::seconds(15);
  // How long an SMS is followed before it counts as unknown; none: DELIVERY_CHECK_MINUTES.
  std::optional<std::chrono::nanoseconds> bound;
  // The most SMS followed at once; beyond it the oldest are given up as unknown.
  size_t capacity = 100'000;
};

// What the follower leans on; all must outlive it.
struct FollowerDeps {
  const settings::Settings& settings;
  cli_utils::Console& console;
  // Where "Kelvaro - SMS not delivered" goes.
  notify::AlertNotifier& notifier;
  metrics::Metrics& metrics;
  // For the status requests and the second tries.
  sms::SenderContext senderContext;
  const IChangeCurrency& changes;
  IClock& clock;
  ITaskStarter& tasks;
  // In a pair: only the leader follows; what is followed is dropped when this node stops leading.
  pair::Coordinator* pair = nullptr;
  FollowerTiming timing = {};
};

// Follows every SMS a gateway took (DELIVERY_REPORTS) to its final status through the gateways'
// status calls: all pending ids of one account in one request of at most its batch limit, at most
// one request per account every statusSpacing, until a final status or the bound (then unknown). A
// recipient whose SMS ends undelivered, expired or rejected, or whom the gateway refused or left out
// at send time, gets the same text once more through the next configured provider in priority
// order other than the account that failed (DELIVERY_RESEND), while its alert change is still
// current; that second try is followed too, and never tried again. Second tries never mark or shift
// providers. Once every recipient of an alert change is settled, the operators hear once of those
// not reached. Everything followed lives in memory: a stop or the end of a leadership drops it with
// one line. Its work runs on a task of its own; Accepted() only queues.
class DeliveryFollower final : public sms::ISmsFollower {
 public:
  explicit DeliveryFollower(FollowerDeps deps);
  ~DeliveryFollower();
  DeliveryFollower(const DeliveryFollower&) = delete;
  DeliveryFollower& operator=(const DeliveryFollower&) = delete;

  // Queues the send for the follower's task; never waits for a request. Thread-safe.
  void Accepted(sms::AcceptedSend send) override;

  // Starts the follower's task.
  [[nodiscard]] Result<void> Start();
  // At a stop: tells the task to end after its round (without waiting for it) and says in one line
  // how many SMS are no longer followed. Harmless to call again.
  void Stop();

  // One round of the task, for tests that drive it without the task: takes the queued sends, asks
  // the statuses that are due, gives up what passed the bound, tries again and tells the operators.
  void Round();
  // How many SMS are followed now (queued sends not included).
  size_t Followed() const { return followedNow_.load(); }

 private:
  enum class Stage { kOpen, kReached, kNotReached, kUnknown };
  struct Recipient {
    std::string phone;
    Stage stage = Stage::kOpen;
    bool resent = false;
    std::vector<std::string> statuses;  // "turbosms: Undelivered", one per try
  };
  struct Change {
    sms::AlertChange change;
    std::string text;
    std::vector<Recipient> recipients;
  };
  struct Account {
    std::unique_ptr<settings::SmsProvider> provider;  // on the heap: the gateway refers to it
    std::unique_ptr<const restapi::smsapi::IGateway> gateway;
    std::chrono::system_clock::time_point nextAsk;
    std::string failure;       // the last failed status request's error, said once; empty after a success
    bool strayTold = false;    // a reply naming ids not asked for was already said
  };
  // One SMS a gateway took, awaiting its final status.
  struct Sms {
    std::string messageId;
    std::string account;  // key of accounts_
    uint64_t change = 0;  // key of changes_
    size_t recipient = 0;
    int attempt = 1;
    std::chrono::system_clock::time_point acceptedAt;
    std::chrono::system_clock::time_point lastAsked;  // the epoch: never asked
  };
  // A recipient whose first try failed, for a second one.
  struct Retry {
    uint64_t change = 0;
    size_t recipient = 0;
    std::string failedAccount;
  };

  void run(std::stop_token stop);
  void admit(const sms::AcceptedSend& send, int attempt, const std::vector<size_t>& recipients);
  void admitFirst(sms::AcceptedSend send);
  std::string accountFor(const settings::SmsProvider& provider);
  void ask(const std::string& key, Account& account, std::chrono::system_clock::time_point now);
  void finish(const Sms& sms, restapi::smsapi::DeliveryState state, const std::string& text);
  void failed(uint64_t change, size_t recipient, const std::string& account, int attempt, const std::string& status);
  void settleRecipient(Recipient& recipient, Stage stage);
  void resend(const std::vector<Retry>& group);
  void giveUpPastBound(std::chrono::system_clock::time_point now);
  void keepWithinCapacity();
  void settleChanges();
  void drop(const std::string& why);
  std::chrono::nanoseconds bound() const;
  std::string providerName(const std::string& account) const;

  const FollowerDeps deps_;

  std::mutex inboxMutex_;
  std::vector<sms::AcceptedSend> inbox_;  // guarded by inboxMutex_

  // The task's alone (and Round()'s, when a test drives it).
  std::map<std::string, Account> accounts_;  // by provider name and key
  std::map<uint64_t, Change> changes_;       // by alert change sequence
  std::vector<Sms> pending_;                 // in the order the gateways took them
  std::vector<Retry> retries_;               // first tries that failed this round
  std::set<std::string> unknownTexts_;       // status texts already said to be unknown
  std::atomic<size_t> followedNow_{0};

  std::stop_source stop_;
  std::thread task_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kelvaro::server::delivery

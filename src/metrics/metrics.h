#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time/clock.h"
#include "common/peer.h"
#include "region/alert_type.h"
#include "settings/settings.h"

namespace kelvaro::metrics {

enum class Outcome { kOk, kFailed };

// Where an operator notice went.
enum class Channel { kEmail, kPush };

enum class ObserverState { kStarting, kPolling, kEnded };

// The final status of a followed SMS.
enum class DeliveryStatus { kDelivered, kUndelivered, kExpired, kRejected, kUnknown };
inline constexpr size_t kDeliveryStatusCount = 5;

// How one recipient of an alert change came out, once its SMS (and the second try, if any) ended.
enum class Reach { kReached, kNotReached, kUnknown };

// The fixed bucket bounds of a histogram, in seconds, ascending; +Inf is implied.
struct Buckets {
  std::vector<double> bounds;
};

// Counts observations into fixed buckets. Not thread-safe: Metrics guards it.
class Histogram {
 public:
  explicit Histogram(const Buckets& buckets) : bounds_(buckets.bounds), counts_(buckets.bounds.size() + 1) {}
  void Observe(double seconds);
  const std::vector<double>& Bounds() const { return bounds_; }
  // Per bucket, not cumulative; the last one is above every bound.
  const std::vector<uint64_t>& Counts() const { return counts_; }
  double Sum() const { return sum_; }

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;
  double sum_ = 0;
};

// One SMS provider as the service last saw it, in the order of the provider list.
struct ProviderState {
  std::string Name;
  int64_t Priority = 0;
  // The mark's text while the provider is set aside; none while it is usable.
  std::optional<std::string> Mark;
  // The last balance read; none before the first successful balance check.
  std::optional<double> Balance;
};

struct ReloadState {
  std::chrono::system_clock::time_point When;
  // None when the file was read.
  std::optional<std::string> Error;
};

// The memory of alerts kept in a state file, as last written.
struct StateHealth {
  std::string File;
  size_t Remembered = 0;  // regions under alert that the memory holds
  std::optional<std::chrono::system_clock::time_point> LastWrite;  // the last successful write
  std::optional<std::string> WriteError;  // the last write's error, until a write succeeds
};

// A node of a pair, as its coordination last told.
struct PairHealth {
  std::string Role;      // "leader", "standby", "leader without coordination"
  bool Sending = false;  // this node polls and sends: it leads, with or without coordination
  std::string Leader;    // the node that leads, when known
  std::optional<std::string> CoordinationError;  // while etcd fails this node's requests
  std::optional<std::string> NoLiveLeader;       // a standby that did not confirm a live leader: why
  std::optional<std::string> DataDiffers;        // while this node's data files differ from the leader's
};

// The following of SMS deliveries: how many are followed now, and the recipients of the last hour.
struct DeliveryHealth {
  size_t Followed = 0;
  uint64_t Sms = 0;           // recipients whose SMS ended in the last hour
  uint64_t Delivered = 0;     // of those, reached (on the first or the second try)
  uint64_t Resent = 0;        // sent a second time
  uint64_t DeliveredOnSecondTry = 0;
  uint64_t NotReached = 0;    // undelivered, expired or rejected after the last try
};

// A subscribed region under alert: its id, its name in the subscription, and its alert types.
struct SubscribedAlert {
  std::string Id;
  std::string Name;
  region::AlertTypeSet Types;

  friend bool operator==(const SubscribedAlert&, const SubscribedAlert&) = default;
};

// What /healthz reports, as of one moment.
struct HealthSnapshot {
  std::chrono::system_clock::time_point Now;
  ObserverState Observer = ObserverState::kStarting;
  std::string ObserverError;  // why it ended; empty otherwise
  std::optional<std::chrono::system_clock::time_point> PollingSince;
  std::optional<std::chrono::system_clock::time_point> LastSuccessfulPoll;
  std::optional<std::string> LastStatusError;  // the last failed status poll's error, until one succeeds
  std::optional<std::chrono::system_clock::time_point> LastAlertListFetch;  // the last successful one
  std::optional<uint64_t> LastCounterHandled;
  size_t Subscriptions = 0;
  size_t SubscribedRegionsUnderAlert = 0;
  std::vector<SubscribedAlert> SubscribedAlerts;  // those regions, in the order they were remembered
  std::vector<ProviderState> Providers;
  bool SmsSendingSuspended = false;
  std::optional<std::chrono::system_clock::time_point> SuspendedUntil;
  std::optional<ReloadState> LastReload;
  std::optional<StateHealth> State;  // none while no state file is kept
  std::optional<PairHealth> Pair;    // none for a single node
  std::optional<DeliveryHealth> Delivery;  // none while delivery reports are off
};

// The service's counters and the state that /healthz and /metrics report. main's App owns one; each
// test makes its own. Every operation is thread-safe and cheap (one short lock, held only to update
// or copy; the reports are formatted outside it), so the observer, the watcher, the health check
// and the HTTP endpoint may all use it at once without waiting on one another. Times come from
// `clock` (the waits' clock), durations from the steady clock.
class Metrics {
 public:
  explicit Metrics(IClock& clock);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The alert observer.
  void ObserverStarting();
  void ObserverPolling();
  void ObserverEnded(std::string_view why);
  void StatusPolled(Outcome outcome, std::string_view error = {});
  // A status poll saw the counter move: the alert-to-SMS delay of this change is measured from now.
  void ChangeSeen();
  void AlertListFetched(Outcome outcome);
  void CounterHandled(uint64_t counter);
  void AlertStarted();
  void AlertEnded();
  // The subscribed regions under alert now, with their types.
  void SubscribedRegionsUnderAlert(std::vector<SubscribedAlert> regions);
  // The regions under alert now, followed or not, by type (a region under several types counts
  // under each), as of the last alert list. Until the first call the family is left out of the
  // exposition: nothing is known yet.
  void AlertsActive(const region::AlertTypeCounts& regions);
  void SubscriptionsLoaded(size_t subscriptions);
  // A reload of the subscriptions file; `error` empty when it was read.
  void SubscriptionsReloaded(std::string_view error);

  // The state file: kept at `file` from now on, holding `remembered` regions.
  void StateKept(std::string_view file, size_t remembered);
  // A write of the state file; `error` empty when it was written.
  void StateWritten(size_t remembered, std::string_view error);

  // A pair's coordination.
  void PairNow(PairHealth pair);
  // This node began or stopped leading (not: went from leading to leading without coordination).
  void LeaderChanged();
  void EtcdRequest(Outcome outcome);
  // An SMS to `recipients` phones handled while leading without coordination.
  void UncoordinatedSms(size_t recipients);

  // SMS dispatch. A send accepted by the gateway also closes the alert-to-SMS delay of the last change.
  void SmsSent(std::string_view provider, Outcome outcome);
  // `balance` is read only for kOk.
  void BalanceChecked(std::string_view provider, Outcome outcome, double balance = 0);
  void ProviderShifted();
  // The provider list as it stands now: names, order and marks.
  void ProvidersNow(const settings::Providers& providers);
  void SendingSuspended(std::chrono::nanoseconds window);
  void SendingResumed();

  // The following of SMS deliveries. `followed` SMS are followed now (the first call turns the
  // report on).
  void SmsFollowed(size_t followed);
  // A followed SMS through `provider` ended with `status`; `toDelivered` is from the gateway's
  // acceptance to its delivery, for a delivered one.
  void SmsDeliveryEnded(std::string_view provider, DeliveryStatus status,
                        std::optional<std::chrono::nanoseconds> toDelivered = std::nullopt);
  // A second try through `provider` ended: a DeliveryStatus name, or "failed" when no provider took it.
  void SmsResendEnded(std::string_view provider, std::string_view result);
  // One recipient of an alert change is settled.
  void RecipientSettled(Reach reach, bool resent);

  // Operator notices.
  void NoticeSent(Channel channel, Outcome outcome);
  void NoticeThinned();

  // How long one outbound exchange took; kNone is ignored.
  void RequestTook(Peer peer, std::chrono::nanoseconds duration);

  // Measures from its making to its end, for RequestTook.
  class Timer {
   public:
    Timer(Metrics& metrics, Peer peer) : metrics_(metrics), peer_(peer), start_(std::chrono::steady_clock::now()) {}
    ~Timer() { metrics_.RequestTook(peer_, std::chrono::steady_clock::now() - start_); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

   private:
    Metrics& metrics_;
    const Peer peer_;
    const std::chrono::steady_clock::time_point start_;
  };
  [[nodiscard]] Timer Time(Peer peer) { return Timer(*this, peer); }

  HealthSnapshot Health() const;
  // The whole exposition in the Prometheus text format 0.0.4.
  std::string Exposition() const;

 private:
  struct ProviderCounts {
    std::array<uint64_t, 2> sends{};     // by Outcome
    std::array<uint64_t, 2> balances{};  // by Outcome
    std::optional<double> balance;
  };
  struct State;
  static ProviderCounts& provider(State& state, std::string_view name);
  // One recipient settled, for the report of the last hour.
  struct SettledEvent {
    std::chrono::system_clock::time_point when;
    Reach reach;
    bool resent;
  };

  // Everything that is counted and reported, copied whole for a report so that formatting happens
  // outside the lock.
  struct State {
    State();
    std::array<uint64_t, 2> statusPolls{};  // by Outcome
    std::array<uint64_t, 2> alertListFetches{};
    uint64_t alertsStarted = 0;
    uint64_t alertsEnded = 0;
    std::optional<region::AlertTypeCounts> alertsActive;  // none before the first alert list
    std::map<std::string, ProviderCounts, std::less<>> providers;
    uint64_t providerShifts = 0;
    uint64_t suspensions = 0;
    std::array<std::array<uint64_t, 2>, 2> notices{};  // by Channel, then Outcome
    uint64_t noticesThinned = 0;
    std::array<uint64_t, 2> reloads{};
    std::array<uint64_t, 2> stateWrites{};
    std::array<uint64_t, 2> etcdRequests{};
    uint64_t leaderChanges = 0;
    uint64_t uncoordinatedSms = 0;
    std::map<std::string, std::array<uint64_t, kDeliveryStatusCount>, std::less<>> deliveries;  // by provider
    std::map<std::pair<std::string, std::string>, uint64_t> resends;  // by provider and result
    Histogram deliverySeconds;
    std::deque<SettledEvent> lastHour;  // recipients settled, oldest first, pruned to the last hour
    Histogram alertToSms;
    std::vector<Histogram> requests;  // by Peer
    std::optional<std::chrono::steady_clock::time_point> changeSeen;
    HealthSnapshot health;
  };

  IClock& clock_;
  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
};

}  // namespace kelvaro::metrics

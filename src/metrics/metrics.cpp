/*
 * Gathers counters, histograms and health fields in one State behind a mutex and turns them into
 * two reports. The recording methods take the time first where they need it, then lock and change
 * a few fields. Health copies the health part and completes the copy with balances and last-hour
 * tallies drawn from the rest of the state. Exposition copies the whole state and writes it
 * through Writer as Prometheus text. The alert-to-SMS delay spans two calls: ChangeSeen stores a
 * steady-clock time, and a later accepted SmsSent measures from it.
 */
#include "metrics/metrics.h"

#include <algorithm>

#include "common/text/number_text.h"

namespace kelvaro::metrics {
namespace {

// From the poll that saw a change to the gateway's acceptance of its SMS.
const Buckets kAlertToSmsBuckets{{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 60, 120, 300}};
// One outbound exchange; the REST layer gives up at 15 s.
const Buckets kRequestBuckets{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30}};

// From a gateway's acceptance of an SMS to its delivery.
const Buckets kDeliveryBuckets{{1, 5, 10, 30, 60, 120, 300, 600, 1800}};
// The order must match DeliveryStatus: SmsDeliveryEnded counts under the enumerator's value and
// Exposition looks the name up by the same number, so kExpired, value 2, is written as "expired".
constexpr std::array<std::string_view, kDeliveryStatusCount> kDeliveryStatusNames = {
    "delivered", "undelivered", "expired", "rejected", "unknown"};

// Ordered by the slot that index() returns: 0 is ok, 1 is failed.
constexpr std::array<std::string_view, 2> kOutcomeNames = {"ok", "failed"};
// Ordered by the slot that NoticeSent picks: 0 for email, 1 for push.
constexpr std::array<std::string_view, 2> kChannelNames = {"email", "push"};

// Gives the slot of an outcome in the two-element counter arrays. A reordering here must be
// repeated in kOutcomeNames and in the reload and state-write counters, which choose 0 or 1
// themselves.
size_t index(Outcome outcome) { return outcome == Outcome::kOk ? 0 : 1; }

// Keeps the fraction: 250 ms becomes 0.25, where a cast to whole seconds would give 0 and put
// short requests in the lowest bucket.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A sample value as the format writes it: shortest round-trip decimal, or NaN, +Inf, -Inf.
std::string number(double value) { return NumberText(value, NumberForm::kExposition); }

// A label value with the format's three escapes.
std::string labelValue(std::string_view text) {
  std::string out;
  // One pass over the input, so a backslash added for one character is not escaped again. The text
  // a"b becomes a\"b.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Appends exposition text to one string. The caller keeps the order the format needs: Family
// first, then the samples of that family, before the next Family begins.
class Writer {
 public:
  // The help text goes in unescaped, so it must hold no line break and no backslash.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // `labels` is the text between the braces, already escaped; empty for none.
  void Sample(std::string_view name, std::string_view labels, double value) {
    out_ += name;
    // Without labels the braces are left out altogether, giving a line such as `name 3`.
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    // Counters reach this point as doubles, which hold whole numbers exactly up to 2^53.
    out_ += number(value);
    out_ += '\n';
  }

  // Turns the per-bucket counts into the running totals the format wants. With bounds 1 and 5 and
  // counts 2, 3 and 1, it writes le="1" as 2, le="5" as 5, le="+Inf" as 6, and a count of 6.
  void Histogram(std::string_view name, std::string_view labels, const metrics::Histogram& h) {
    // The comma belongs to the prefix, so that `le` can follow other labels but stands alone when
    // there are none.
    const std::string prefix = labels.empty() ? "" : std::string(labels) + ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.Bounds().size(); ++i) {
      cumulative += h.Counts()[i];
      Sample(std::string(name) + "_bucket", prefix + "le=\"" + number(h.Bounds()[i]) + "\"", static_cast<double>(cumulative));
    }
    // The last slot has no bound and so is not reached by the loop. Adding it makes the total that
    // +Inf and _count must share.
    cumulative += h.Counts().back();
    Sample(std::string(name) + "_bucket", prefix + "le=\"+Inf\"", static_cast<double>(cumulative));
    Sample(std::string(name) + "_sum", labels, h.Sum());
    Sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
  }

  // Moves the text out, so this is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// `outcome` is a slot from index(), not an Outcome. The names are fixed words that need no
// escaping.
std::string resultLabel(size_t outcome) { return "result=\"" + std::string(kOutcomeNames[outcome]) + "\""; }

}  // namespace

// Picks the first bound that is not below the value, so a value equal to a bound falls in that
// bound's bucket, as `le` requires. With bounds 1, 5 and 10, the value 5 goes to slot 1, while 12
// finds no bound and goes to slot 3, the extra one at the end. The search relies on ascending
// bounds.
void Histogram::Observe(double value) {
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  ++counts_[static_cast<size_t>(bucket - bounds_.begin())];
  sum_ += value;
}

// Histogram has no default constructor, so the bounds are given here. `requests` gets one
// histogram for each Peer value, because RequestTook and Exposition index it by that value.
Metrics::State::State() : deliverySeconds(kDeliveryBuckets), alertToSms(kAlertToSmsBuckets), requests(kPeerCount, Histogram(kRequestBuckets)) {}

Metrics::Metrics(IClock& clock) : clock_(clock) {}

// Finds the counters of a provider, adding a zeroed entry for a name not met before. The caller
// must hold mutex_ and use the returned reference only while it does. The lookup takes the
// string_view directly; a std::string is built only for a new entry.
Metrics::ProviderCounts& Metrics::provider(State& state, std::string_view name) {
  const auto it = state.providers.find(name);
  if (it != state.providers.end()) return it->second;
  return state.providers.emplace(std::string(name), ProviderCounts{}).first->second;
}

void Metrics::ObserverStarting() {
  const std::scoped_lock lock(mutex_);
  state_.health.Observer = ObserverState::kStarting;
}

void Metrics::ObserverPolling() {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  state_.health.Observer = ObserverState::kPolling;
  state_.health.PollingSince = now;
}

void Metrics::ObserverEnded(std::string_view why) {
  const std::scoped_lock lock(mutex_);
  state_.health.Observer = ObserverState::kEnded;
  state_.health.ObserverError = why;
}

// A failure leaves LastSuccessfulPoll alone, so the report still shows how old the last good poll
// is. `error` is not used for kOk.
void Metrics::StatusPolled(Outcome outcome, std::string_view error) {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  ++state_.statusPolls[index(outcome)];
  if (outcome == Outcome::kOk) {
    state_.health.LastSuccessfulPoll = now;
    state_.health.LastStatusError.reset();
  } else {
    state_.health.LastStatusError = std::string(error);
  }
}

void Metrics::ChangeSeen() {
  // The steady clock is used instead of clock_ because SmsSent subtracts this time from another
  // steady reading, and a wall-clock adjustment between the two must not distort the delay. A new
  // change overwrites the start of the previous one.
  const auto now = std::chrono::steady_clock::now();
  const std::scoped_lock lock(mutex_);
  state_.changeSeen = now;
}

void Metrics::AlertListFetched(Outcome outcome) {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  ++state_.alertListFetches[index(outcome)];
  // A failed fetch is counted but does not move the time.
  if (outcome == Outcome::kOk) state_.health.LastAlertListFetch = now;
}

void Metrics::CounterHandled(uint64_t counter) {
  const std::scoped_lock lock(mutex_);
  state_.health.LastCounterHandled = counter;
}

void Metrics::AlertStarted() {
  const std::scoped_lock lock(mutex_);
  ++state_.alertsStarted;
}

void Metrics::AlertEnded() {
  const std::scoped_lock lock(mutex_);
  ++state_.alertsEnded;
}

void Metrics::SubscribedRegionsUnderAlert(std::vector<SubscribedAlert> regions) {
  const std::scoped_lock lock(mutex_);
  // The size must be read before the next line moves the vector away.
  state_.health.SubscribedRegionsUnderAlert = regions.size();
  state_.health.SubscribedAlerts = std::move(regions);
}

void Metrics::AlertsActive(const region::AlertTypeCounts& regions) {
  const std::scoped_lock lock(mutex_);
  state_.alertsActive = regions;
}

void Metrics::SubscriptionsLoaded(size_t subscriptions) {
  const std::scoped_lock lock(mutex_);
  state_.health.Subscriptions = subscriptions;
}

void Metrics::SubscriptionsReloaded(std::string_view error) {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  // Slot 0 is "ok" and slot 1 "failed", as in index(). An empty error means success.
  ++state_.reloads[error.empty() ? 0 : 1];
  state_.health.LastReload = ReloadState{now, error.empty() ? std::nullopt : std::optional<std::string>(error)};
}

void Metrics::StateKept(std::string_view file, size_t remembered) {
  const std::scoped_lock lock(mutex_);
  // Replaces the whole record, so the write time and write error of an earlier one are dropped.
  state_.health.State = StateHealth{std::string(file), remembered, std::nullopt, std::nullopt};
}

void Metrics::StateWritten(size_t remembered, std::string_view error) {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  ++state_.stateWrites[error.empty() ? 0 : 1];
  // A write reported before StateKept still gets a record, with an empty file name.
  if (!state_.health.State) state_.health.State.emplace();
  StateHealth& state = *state_.health.State;
  // Remembered and LastWrite describe the last good write together, so a failure changes neither
  // and only sets the error.
  if (error.empty()) {
    state.Remembered = remembered;
    state.LastWrite = now;
    state.WriteError.reset();
  } else {
    state.WriteError = std::string(error);
  }
}

void Metrics::PairNow(PairHealth pair) {
  const std::scoped_lock lock(mutex_);
  // From the first call on, kelvaro_leader follows this record's Sending instead of reporting 1.
  state_.health.Pair = std::move(pair);
}

void Metrics::LeaderChanged() {
  const std::scoped_lock lock(mutex_);
  ++state_.leaderChanges;
}

void Metrics::EtcdRequest(Outcome outcome) {
  const std::scoped_lock lock(mutex_);
  ++state_.etcdRequests[index(outcome)];
}

void Metrics::UncoordinatedSms(size_t recipients) {
  const std::scoped_lock lock(mutex_);
  // Counts phones, not calls: one call for 3 recipients adds 3.
  state_.uncoordinatedSms += recipients;
}

void Metrics::SmsSent(std::string_view name, Outcome outcome) {
  const auto now = std::chrono::steady_clock::now();
  const std::scoped_lock lock(mutex_);
  ++provider(state_, name).sends[index(outcome)];
  // Before the first ChangeSeen there is no start to measure from, so the send is counted but no
  // delay is recorded.
  if (outcome == Outcome::kOk && state_.changeSeen) state_.alertToSms.Observe(seconds(now - *state_.changeSeen));
}

void Metrics::BalanceChecked(std::string_view name, Outcome outcome, double balance) {
  const std::scoped_lock lock(mutex_);
  ProviderCounts& counts = provider(state_, name);
  ++counts.balances[index(outcome)];
  // After a failed check the last good balance stays, and both reports go on showing it.
  if (outcome == Outcome::kOk) counts.balance = balance;
}

void Metrics::ProviderShifted() {
  const std::scoped_lock lock(mutex_);
  ++state_.providerShifts;
}

void Metrics::ProvidersNow(const settings::Providers& providers) {
  // The list is built before the lock is taken, so copying the names and error texts does not hold
  // up other callers.
  std::vector<ProviderState> states;
  states.reserve(providers.Entries().size());
  for (const settings::SmsProvider& p : providers.Entries()) {
    // The balance is left empty here; Health fills it in from the provider's counters, where
    // BalanceChecked stores it.
    states.push_back({p.SmsProviderName, p.SmsProviderPriority,
                      p.LastError ? std::optional<std::string>(p.LastError->Message()) : std::nullopt, std::nullopt});
  }
  const std::scoped_lock lock(mutex_);
  // Every configured provider shows in the counters from the start, at zero.
  for (const ProviderState& state : states) provider(state_, state.Name);
  // Must follow the loop, which still reads the names from `states`. A provider that has left the
  // list disappears from the health report but keeps its counters.
  state_.health.Providers = std::move(states);
}

void Metrics::SendingSuspended(std::chrono::nanoseconds window) {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  ++state_.suspensions;
  state_.health.SmsSendingSuspended = true;
  // The cast is needed where the system clock ticks more coarsely than nanoseconds, since such a
  // conversion is not implicit. Reaching this time does not clear the flag; only SendingResumed
  // does.
  state_.health.SuspendedUntil = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
}

void Metrics::SendingResumed() {
  const std::scoped_lock lock(mutex_);
  state_.health.SmsSendingSuspended = false;
  state_.health.SuspendedUntil.reset();
}

void Metrics::SmsFollowed(size_t followed) {
  const std::scoped_lock lock(mutex_);
  if (!state_.health.Delivery) state_.health.Delivery.emplace();
  // Only Followed is kept in the stored record. Its other fields stay zero there, and Health
  // tallies them in its copy.
  state_.health.Delivery->Followed = followed;
}

void Metrics::SmsDeliveryEnded(std::string_view provider, DeliveryStatus status,
                               std::optional<std::chrono::nanoseconds> toDelivered) {
  const std::scoped_lock lock(mutex_);
  auto it = state_.deliveries.find(provider);
  // The braces zero all the counts, so after the first SMS of a provider its other statuses are
  // reported as 0.
  if (it == state_.deliveries.end()) it = state_.deliveries.emplace(std::string(provider), std::array<uint64_t, kDeliveryStatusCount>{}).first;
  ++it->second[static_cast<size_t>(status)];
  // A delivered SMS without a known duration is counted above but leaves the histogram untouched,
  // as does a duration given with another status.
  if (status == DeliveryStatus::kDelivered && toDelivered) state_.deliverySeconds.Observe(seconds(*toDelivered));
}

void Metrics::SmsResendEnded(std::string_view provider, std::string_view result) {
  const std::scoped_lock lock(mutex_);
  // A pair not met before starts at zero, so its first resend makes it 1.
  ++state_.resends[{std::string(provider), std::string(result)}];
}

void Metrics::RecipientSettled(Reach reach, bool resent) {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  state_.lastHour.push_back({now, reach, resent});
  // New events go to the back, so the old ones are at the front and the loop can stop at the first
  // that is recent enough. An event exactly one hour old stays. This keeps the queue from growing
  // without end, but it runs only when a recipient is settled.
  while (!state_.lastHour.empty() && now - state_.lastHour.front().when > std::chrono::hours(1)) {
    state_.lastHour.pop_front();
  }
}

void Metrics::NoticeSent(Channel channel, Outcome outcome) {
  const std::scoped_lock lock(mutex_);
  ++state_.notices[channel == Channel::kEmail ? 0 : 1][index(outcome)];
}

void Metrics::NoticeThinned() {
  const std::scoped_lock lock(mutex_);
  ++state_.noticesThinned;
}

void Metrics::RequestTook(Peer peer, std::chrono::nanoseconds duration) {
  // Returns before the lock and before the value is used as an index.
  if (peer == Peer::kNone) return;
  const std::scoped_lock lock(mutex_);
  state_.requests[static_cast<size_t>(peer)].Observe(seconds(duration));
}

// Builds the report in a copy. The lock is held throughout, because the balances and the settled
// events are read from state_ itself.
HealthSnapshot Metrics::Health() const {
  const auto now = clock_.Now();
  const std::scoped_lock lock(mutex_);
  HealthSnapshot snapshot = state_.health;
  snapshot.Now = now;
  for (ProviderState& state : snapshot.Providers) {
    // Joined by name, since the stored list carries no balances. A provider without a successful
    // check stays without one.
    if (const auto it = state_.providers.find(state.Name); it != state_.providers.end()) state.Balance = it->second.balance;
  }
  if (snapshot.Delivery) {
    DeliveryHealth& delivery = *snapshot.Delivery;
    for (const SettledEvent& event : state_.lastHour) {
      // Events can outlive the hour in the queue while no new recipient is settled, so the age is
      // tested again here, with the same limit as in RecipientSettled.
      if (now - event.when > std::chrono::hours(1)) continue;
      // The tallies go into the snapshot, whose stored original holds zeros; adding them to state_
      // would count the same events again at every call. Take three events: reached at once,
      // reached after a resend, unknown after a resend. They give Sms 3, Delivered 2, NotReached
      // 0, Resent 2 and DeliveredOnSecondTry 1. An unknown outcome shows only in Sms and Resent,
      // so Delivered and NotReached need not add up to Sms.
      ++delivery.Sms;
      if (event.reach == Reach::kReached) ++delivery.Delivered;
      if (event.reach == Reach::kNotReached) ++delivery.NotReached;
      if (event.resent) ++delivery.Resent;
      if (event.resent && event.reach == Reach::kReached) ++delivery.DeliveredOnSecondTry;
    }
  }
  return snapshot;
}

std::string Metrics::Exposition() const {
  // Constructed before the lock is taken, so that only the copying happens under it. All the
  // families below read from this copy and so agree on one moment.
  State s;
  {
    const std::scoped_lock lock(mutex_);
    s = state_;
  }
  Writer w;

  w.Family("kelvaro_status_polls_total", "counter", "Status requests to the alert service, by result.");
  // Both results are written even at zero, so each series exists before its first event.
  for (size_t r = 0; r < 2; ++r) w.Sample("kelvaro_status_polls_total", resultLabel(r), static_cast<double>(s.statusPolls[r]));
  w.Family("kelvaro_alert_list_fetches_total", "counter", "Fetches of the list of regions under alert, by result.");
  for (size_t r = 0; r < 2; ++r) {
    w.Sample("kelvaro_alert_list_fetches_total", resultLabel(r), static_cast<double>(s.alertListFetches[r]));
  }
  w.Family("kelvaro_alerts_started_total", "counter", "Alerts that started in a subscribed region or district.");
  w.Sample("kelvaro_alerts_started_total", "", static_cast<double>(s.alertsStarted));
  w.Family("kelvaro_alerts_ended_total", "counter", "Alerts that ended in a subscribed region or district.");
  w.Sample("kelvaro_alerts_ended_total", "", static_cast<double>(s.alertsEnded));
  if (s.alertsActive) {
    w.Family("kelvaro_alerts_active", "gauge", "Regions under alert now, followed or not, by alert type.");
    // Writes all the types, including those with no region now, so a gauge falls to 0 when an
    // alert ends instead of vanishing. kUnnamed appears as "UNKNOWN".
    for (const region::AlertType type : region::kAlertTypes) {
      w.Sample("kelvaro_alerts_active", "type=\"" + std::string(region::AlertTypeName(type)) + "\"",
               static_cast<double>((*s.alertsActive)[static_cast<size_t>(type)]));
    }
  }

  w.Family("kelvaro_sms_sends_total", "counter", "SMS send attempts through a provider, by result.");
  for (const auto& [name, counts] : s.providers) {
    for (size_t r = 0; r < 2; ++r) {
      // Provider names are free text and must be escaped, unlike the fixed result names.
      w.Sample("kelvaro_sms_sends_total", "provider=\"" + labelValue(name) + "\"," + resultLabel(r),
               static_cast<double>(counts.sends[r]));
    }
  }
  w.Family("kelvaro_balance_checks_total", "counter", "Balance queries of a provider, by result.");
  // The providers are walked once per family, not once in all, because the samples of a family
  // must stand together.
  for (const auto& [name, counts] : s.providers) {
    for (size_t r = 0; r < 2; ++r) {
      w.Sample("kelvaro_balance_checks_total", "provider=\"" + labelValue(name) + "\"," + resultLabel(r),
               static_cast<double>(counts.balances[r]));
    }
  }
  w.Family("kelvaro_provider_balance", "gauge", "The last balance a provider reported.");
  for (const auto& [name, counts] : s.providers) {
    // No sample is written before the first successful check; a 0 would read as an empty account.
    if (counts.balance) w.Sample("kelvaro_provider_balance", "provider=\"" + labelValue(name) + "\"", *counts.balance);
  }
  w.Family("kelvaro_provider_shifts_total", "counter", "Failing providers moved to the end of the provider list.");
  w.Sample("kelvaro_provider_shifts_total", "", static_cast<double>(s.providerShifts));
  w.Family("kelvaro_sms_suspensions_total", "counter", "Times all SMS sending was suspended for want of a usable provider.");
  w.Sample("kelvaro_sms_suspensions_total", "", static_cast<double>(s.suspensions));
  w.Family("kelvaro_sms_sending_suspended", "gauge", "1 while SMS sending is suspended, else 0.");
  w.Sample("kelvaro_sms_sending_suspended", "", s.health.SmsSendingSuspended ? 1 : 0);

  w.Family("kelvaro_notices_total", "counter", "Operator notices sent, by channel and result.");
  for (size_t c = 0; c < 2; ++c) {
    for (size_t r = 0; r < 2; ++r) {
      w.Sample("kelvaro_notices_total", "channel=\"" + std::string(kChannelNames[c]) + "\"," + resultLabel(r),
               static_cast<double>(s.notices[c][r]));
    }
  }
  w.Family("kelvaro_notices_thinned_total", "counter", "Operator notices not sent because they repeated the previous one.");
  w.Sample("kelvaro_notices_thinned_total", "", static_cast<double>(s.noticesThinned));
  w.Family("kelvaro_subscription_reloads_total", "counter", "Reloads of the subscriptions file after it changed, by result.");
  for (size_t r = 0; r < 2; ++r) {
    w.Sample("kelvaro_subscription_reloads_total", resultLabel(r), static_cast<double>(s.reloads[r]));
  }
  // Without a pair record the node counts as leading, as a single node does.
  const bool leading = !s.health.Pair || s.health.Pair->Sending;
  w.Family("kelvaro_leader", "gauge", "1 while this node polls and sends (a single node always), 0 while it stands by.");
  w.Sample("kelvaro_leader", "", leading ? 1 : 0);
  w.Family("kelvaro_leader_changes_total", "counter", "Times this node of a pair began or stopped leading.");
  w.Sample("kelvaro_leader_changes_total", "", static_cast<double>(s.leaderChanges));
  w.Family("kelvaro_etcd_requests_total", "counter", "Requests to etcd of a pair's coordination, by result.");
  for (size_t r = 0; r < 2; ++r) {
    w.Sample("kelvaro_etcd_requests_total", resultLabel(r), static_cast<double>(s.etcdRequests[r]));
  }
  w.Family("kelvaro_uncoordinated_sms_total", "counter",
           "SMS recipients handled while leading without coordination, which the other node may have texted too.");
  w.Sample("kelvaro_uncoordinated_sms_total", "", static_cast<double>(s.uncoordinatedSms));
  w.Family("kelvaro_state_writes_total", "counter", "Writes of the state file that keeps the memory of alerts, by result.");
  for (size_t r = 0; r < 2; ++r) {
    w.Sample("kelvaro_state_writes_total", resultLabel(r), static_cast<double>(s.stateWrites[r]));
  }
  w.Family("kelvaro_last_successful_poll_timestamp_seconds", "gauge",
           "Unix time of the last successful status request; 0 before the first.");
  // The value keeps fractions of a second.
  w.Sample("kelvaro_last_successful_poll_timestamp_seconds", "",
           s.health.LastSuccessfulPoll ? seconds(s.health.LastSuccessfulPoll->time_since_epoch()) : 0);

  w.Family("kelvaro_sms_delivery_total", "counter", "Followed SMS by the final status their gateway reported.");
  for (const auto& [name, counts] : s.deliveries) {
    for (size_t i = 0; i < kDeliveryStatusCount; ++i) {
      w.Sample("kelvaro_sms_delivery_total",
               "provider=\"" + labelValue(name) + "\",status=\"" + std::string(kDeliveryStatusNames[i]) + "\"",
               static_cast<double>(counts[i]));
    }
  }
  w.Family("kelvaro_sms_resends_total", "counter",
           "Second tries of SMS that did not arrive, by the provider that carried them and how they ended.");
  // Unlike the delivery statuses, only pairs of provider and result that have occurred get a line.
  // The result is text from the caller, so it is escaped too.
  for (const auto& [key, count] : s.resends) {
    w.Sample("kelvaro_sms_resends_total",
             "provider=\"" + labelValue(key.first) + "\",result=\"" + labelValue(key.second) + "\"",
             static_cast<double>(count));
  }
  w.Family("kelvaro_sms_delivery_seconds", "histogram", "From a gateway's acceptance of an SMS to its delivery.");
  w.Histogram("kelvaro_sms_delivery_seconds", "", s.deliverySeconds);

  w.Family("kelvaro_alert_to_sms_seconds", "histogram",
           "From the status poll that saw a change to the gateway's acceptance of an SMS for it.");
  w.Histogram("kelvaro_alert_to_sms_seconds", "", s.alertToSms);
  w.Family("kelvaro_outbound_request_duration_seconds", "histogram", "Duration of outbound requests, by peer.");
  for (const auto& [peer, name] : kPeerNames) {
    // RequestTook records nothing for kNone, so it gets no series.
    if (peer == Peer::kNone) continue;
    w.Histogram("kelvaro_outbound_request_duration_seconds", "peer=\"" + std::string(name) + "\"",
                s.requests[static_cast<size_t>(peer)]);
  }
  return w.Take();
}

}  // namespace kelvaro::metrics

/*
 * Brings each recipient of a sent SMS to a final verdict, with one second try for failures.
 * Accepted() queues a send from any thread; Round(), on the follower's task, moves it to pending_,
 * asks for statuses, gives up the overdue, resends failures and closes the alert changes whose
 * recipients are all settled. An SMS refers to its account and change by key and to its recipient
 * by index, so a change stays in changes_ while a recipient is open. The inbox, the atomics and
 * the stop source are shared between threads; the rest is used without a lock.
 */
#include "server/delivery/delivery_follower.h"

#include <algorithm>
#include <unordered_map>

#include "restapi/smsapi/gateways.h"

namespace kelvaro::server::delivery {
namespace {

using restapi::smsapi::DeliveryState;
using restapi::smsapi::SamePhone;

constexpr std::string_view kNotDelivered = "Kelvaro - SMS not delivered";
constexpr std::string_view kPrefix = "Delivery reports: ";

metrics::DeliveryStatus statusOf(DeliveryState state) {
  switch (state) {
    case DeliveryState::kDelivered: return metrics::DeliveryStatus::kDelivered;
    case DeliveryState::kUndelivered: return metrics::DeliveryStatus::kUndelivered;
    case DeliveryState::kExpired: return metrics::DeliveryStatus::kExpired;
    case DeliveryState::kRejected: return metrics::DeliveryStatus::kRejected;
    case DeliveryState::kPending:
    case DeliveryState::kUnknown: break;
  }
  return metrics::DeliveryStatus::kUnknown;
}

// Whole minutes are shown as minutes, anything else as seconds with fractions cut off: 120 s gives
// "2 min", 90 s gives "90 s" and 1.5 s gives "1 s".
std::string minutesText(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

}  // namespace

DeliveryFollower::DeliveryFollower(FollowerDeps deps) : deps_(std::move(deps)) { deps_.metrics.SmsFollowed(0); }

DeliveryFollower::~DeliveryFollower() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
}

void DeliveryFollower::Accepted(sms::AcceptedSend send) {
  const std::scoped_lock lock(inboxMutex_);
  inbox_.push_back(std::move(send));
}

Result<void> DeliveryFollower::Start() {
  auto started = deps_.tasks.Start([this, stop = stop_.get_token()] { run(stop); });
  if (!started) return std::unexpected(started.error());
  // Start() is good for one call: assigning to a thread that is still joinable ends the process.
  task_ = std::move(*started);
  return {};
}

void DeliveryFollower::Stop() {
  if (stopped_.exchange(true)) return;
  // The service does not wait for its tasks: a round in progress ends by itself, and starts nothing
  // new once it sees the stop.
  stop_.request_stop();
  size_t queued = 0;
  {
    const std::scoped_lock lock(inboxMutex_);
    for (const sms::AcceptedSend& send : inbox_) queued += send.phones.size();
  }
  deps_.console.Print(std::string(kPrefix) + std::to_string(followedNow_.load() + queued) +
                      " SMS no longer followed: the service stops");
}

void DeliveryFollower::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Round();
    deps_.clock.SleepUnless(deps_.timing.tick, stop);
  }
}

std::chrono::nanoseconds DeliveryFollower::bound() const {
  return deps_.timing.bound.value_or(std::chrono::nanoseconds(deps_.settings.DeliveryCheck()));
}

std::string DeliveryFollower::providerName(const std::string& account) const {
  const auto it = accounts_.find(account);
  return it != accounts_.end() ? it->second.provider->SmsProviderName : "";
}

// Forgets the SMS and their changes but keeps accounts_, so the gateway clients survive a change
// of leader. Round() comes here at each tick while this node does not lead, so the line is printed
// only when something was dropped.
void DeliveryFollower::drop(const std::string& why) {
  size_t queued = 0;
  {
    const std::scoped_lock lock(inboxMutex_);
    for (const sms::AcceptedSend& send : inbox_) queued += send.phones.size();
    inbox_.clear();
  }
  const size_t dropped = pending_.size() + queued;
  if (dropped > 0) {
    deps_.console.Print(std::string(kPrefix) + std::to_string(dropped) + " SMS no longer followed: " + why);
  }
  pending_.clear();
  retries_.clear();
  changes_.clear();
  followedNow_ = 0;
  deps_.metrics.SmsFollowed(0);
}

// The order of the steps matters. Statuses are asked before the bound is applied, so that a final
// status arriving now still counts; second tries follow, so that failures found in this round are
// resent in it; changes are settled last, when a recipient just sent to again is open and holds
// its change back.
void DeliveryFollower::Round() {
  if (deps_.pair != nullptr) {
    if (!deps_.pair->Leading()) {
      // The new leader knows nothing of these SMS: they are not followed any more, and said so.
      drop("this node no longer leads");
      return;
    }
  }
  std::vector<sms::AcceptedSend> arrived;
  {
    const std::scoped_lock lock(inboxMutex_);
    arrived.swap(inbox_);
  }
  for (sms::AcceptedSend& send : arrived) admitFirst(std::move(send));
  keepWithinCapacity();

  const auto now = deps_.clock.Now();
  for (auto& [key, account] : accounts_) {
    if (stop_.stop_requested()) return;
    if (now < account.nextAsk) continue;
    const bool any = std::ranges::any_of(pending_, [&key](const Sms& sms) { return sms.account == key; });
    if (any) ask(key, account, now);
  }
  giveUpPastBound(deps_.clock.Now());

  // Second tries, one request per alert change and failed account.
  std::vector<Retry> retries;
  retries.swap(retries_);
  while (!retries.empty() && !stop_.stop_requested()) {
    // A copy, since erase_if moves elements within retries while they are compared with it. Three
    // recipients of one change that failed at the same account become one request with three
    // phones.
    const Retry first = retries.front();
    std::vector<Retry> group;
    std::erase_if(retries, [&](const Retry& r) {
      if (r.change != first.change || r.failedAccount != first.failedAccount) return false;
      group.push_back(r);
      return true;
    });
    resend(group);
  }
  settleChanges();
  followedNow_ = pending_.size();
  deps_.metrics.SmsFollowed(pending_.size());
}

// Finds or creates the account of a provider entry; the same name with another API key is another
// account. As the map key contains that API key, messages name the provider instead. A name
// without a known gateway leaves gateway null, and admit() then settles the SMS it accepted as
// unknown.
std::string DeliveryFollower::accountFor(const settings::SmsProvider& provider) {
  std::string key = provider.SmsProviderName + '\n' + provider.SmsApiKey;
  if (accounts_.contains(key)) return key;
  Account account;
  account.provider = std::make_unique<settings::SmsProvider>(provider);
  account.provider->LastError.reset();
  if (const auto* gateway = restapi::smsapi::FindGateway(provider.SmsProviderName)) {
    account.gateway = gateway->newClient(deps_.senderContext.rest, deps_.senderContext.baseUrls.Of(*gateway),
                                         *account.provider);
  }
  accounts_.emplace(key, std::move(account));
  return key;
}

// Several sends can carry one change. Their phones are appended, so after a first send of 3 the
// next one's recipients start at index 3. The list only grows while the change exists, which keeps
// the indices held by Sms and Retry valid.
void DeliveryFollower::admitFirst(sms::AcceptedSend send) {
  Change& change = changes_[send.change.sequence];
  if (change.recipients.empty()) {
    change.change = send.change;
    change.text = send.text;
  }
  std::vector<size_t> recipients;
  for (const std::string& phone : send.phones) {
    recipients.push_back(change.recipients.size());
    change.recipients.push_back({phone});
  }
  admit(send, 1, recipients);
}

// Sorts the phones of a send by what the gateway's reply says of them. recipients[i] is the index
// within the change of send.phones[i], so both lists must have the same length and order.
void DeliveryFollower::admit(const sms::AcceptedSend& send, int attempt, const std::vector<size_t>& recipients) {
  const std::string key = accountFor(send.provider);
  Account& account = accounts_.at(key);
  const auto now = deps_.clock.Now();
  const uint64_t changeKey = send.change.sequence;
  Change& change = changes_.at(changeKey);
  // Read before anything is added: an account that already has SMS pending keeps its nextAsk, or
  // steady sends would put off its status request again and again.
  const bool wasIdle = std::ranges::none_of(pending_, [&key](const Sms& sms) { return sms.account == key; });

  std::vector<bool> matched(send.phones.size(), false);
  // Each position is given out once, so a number listed twice needs two entries in the reply. An
  // entry for a phone that is not in the send finds no position and is skipped.
  const auto take = [&](std::string_view phone) -> std::optional<size_t> {
    for (size_t i = 0; i < send.phones.size(); ++i) {
      if (!matched[i] && SamePhone(send.phones[i], phone)) {
        matched[i] = true;
        return i;
      }
    }
    return std::nullopt;
  };
  const restapi::smsapi::SendReceipt& receipt = send.receipt;
  const bool followable = account.gateway != nullptr && account.gateway->StatusBatchLimit() > 0;
  for (const auto& accepted : receipt.accepted) {
    const auto i = take(accepted.phone);
    if (!i) continue;
    if (!followable) {
      settleRecipient(change.recipients[recipients[*i]], Stage::kUnknown);
      continue;
    }
    // The bound and the reported delivery time count from this moment, when the task takes the
    // send in, not from the gateway's answer. The empty lastAsked is the epoch, which puts a new
    // SMS ahead of those already asked in ask().
    pending_.push_back({accepted.messageId, key, changeKey, recipients[*i], attempt, now, {}});
  }
  for (const auto* list : {&receipt.refused, &receipt.leftOut}) {
    for (const auto& refused : *list) {
      if (const auto i = take(refused.phone)) {
        failed(changeKey, recipients[*i], key, attempt, send.provider.SmsProviderName + ": " + refused.reason);
      }
    }
  }
  const bool namesNothing = receipt.accepted.empty() && receipt.refused.empty() && receipt.leftOut.empty();
  size_t unfollowed = 0;
  for (size_t i = 0; i < send.phones.size(); ++i) {
    if (matched[i]) continue;
    if (namesNothing) {
      // A reply that names no message at all: the SMS went out, but cannot be followed.
      ++unfollowed;
      settleRecipient(change.recipients[recipients[i]], Stage::kUnknown);
    } else {
      // A reply that names some phones but not this one counts as a failure, so a first try is
      // followed by a second. Treating a reply without any entry the same way would repeat texts
      // that went out.
      failed(changeKey, recipients[i], key, attempt, send.provider.SmsProviderName + ": not in the gateway's reply");
    }
  }
  if (unfollowed > 0 || (!followable && !receipt.accepted.empty())) {
    deps_.console.PrintError(Error(std::string(kPrefix) + send.provider.SmsProviderName + " named no message id for " +
                                   std::to_string(std::max<size_t>(unfollowed, receipt.accepted.size())) +
                                   " SMS of " + sms::DescribeChange(send.change) + ": not followed"));
  }
  // The first status request of an account comes a spacing after its first SMS: none is final sooner.
  if (wasIdle) account.nextAsk = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(deps_.timing.statusSpacing);
}

// Expects an account with SMS pending; such an account has a gateway and a batch limit above zero,
// since admit() lets no other into pending_. nextAsk moves before the request, so a failed one
// waits out the spacing too.
void DeliveryFollower::ask(const std::string& key, Account& account, std::chrono::system_clock::time_point now) {
  account.nextAsk = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(deps_.timing.statusSpacing);
  const std::string& name = account.provider->SmsProviderName;
  // The least recently asked first, so that a backlog larger than a batch is asked in turn.
  std::vector<size_t> mine;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].account == key) mine.push_back(i);
  }
  // With a limit of 100 and 250 pending, successive requests take indices 0-99, then 100-199, then
  // 200-249 and 0-49, as equal times keep their order. lastAsked is set before the request, so a
  // failed batch also goes to the back.
  std::ranges::stable_sort(mine, {}, [this](size_t i) { return pending_[i].lastAsked; });
  mine.resize(std::min(mine.size(), account.gateway->StatusBatchLimit()));
  std::vector<std::string> ids;
  std::unordered_map<std::string, size_t> asked;
  for (const size_t i : mine) {
    pending_[i].lastAsked = now;
    ids.push_back(pending_[i].messageId);
    asked.emplace(pending_[i].messageId, i);
  }
  const auto statuses = account.gateway->Status(ids);
  if (!statuses) {
    // Said once for each kind of failure in a row: the request is tried again at the next spacing,
    // and nothing is resent on its strength.
    if (account.failure != statuses.error().Message()) {
      deps_.console.PrintError(Error(std::string(kPrefix) + "the status request to " + name + " failed, trying again: " +
                                     statuses.error().Message()));
    }
    account.failure = statuses.error().Message();
    return;
  }
  if (!account.failure.empty()) deps_.console.Print(std::string(kPrefix) + "the status request to " + name + " works again");
  account.failure.clear();
  size_t stray = 0;
  std::vector<std::pair<size_t, const restapi::smsapi::MessageStatus*>> finals;
  for (const auto& status : *statuses) {
    const auto it = asked.find(status.messageId);
    if (it == asked.end()) {
      ++stray;
      continue;
    }
    if (status.state == DeliveryState::kUnknown && unknownTexts_.insert(name + '\n' + status.text).second) {
      deps_.console.PrintError(Error(std::string(kPrefix) + name + " reported the status \"" + status.text +
                                     "\", which is not known: counted as unknown"));
    }
    if (status.state != DeliveryState::kPending) finals.emplace_back(it->second, &status);
    asked.erase(it);  // a repeated id counts once
  }
  if (stray > 0 && !account.strayTold) {
    account.strayTold = true;
    deps_.console.PrintError(Error(std::string(kPrefix) + name + "'s status reply named " + std::to_string(stray) +
                                   " message id(s) not asked for: ignored"));
  }
  std::vector<size_t> done;
  for (const auto& [index, status] : finals) {
    finish(pending_[index], status->state, status->text);
    done.push_back(index);
  }
  // From the highest index down, since each erase shifts what follows: with 2 and 5 done, erasing
  // 2 first would leave the other SMS at 4.
  std::ranges::sort(done, std::greater<>());
  for (const size_t index : done) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Records the end of one try but leaves pending_ alone; the callers remove the SMS, so they can
// walk the list meanwhile. A pending state here means given up: like unknown it gets no second
// try, since the SMS may have arrived.
void DeliveryFollower::finish(const Sms& sms, DeliveryState state, const std::string& text) {
  const std::string name = providerName(sms.account);
  const auto now = deps_.clock.Now();
  deps_.metrics.SmsDeliveryEnded(name, statusOf(state),
                                 state == DeliveryState::kDelivered ? std::optional(now - sms.acceptedAt) : std::nullopt);
  if (sms.attempt > 1) {
    deps_.metrics.SmsResendEnded(name, DeliveryStateName(state == DeliveryState::kPending ? DeliveryState::kUnknown : state));
  }
  const auto it = changes_.find(sms.change);
  if (it == changes_.end()) return;
  Recipient& recipient = it->second.recipients[sms.recipient];
  switch (state) {
    case DeliveryState::kDelivered:
      recipient.statuses.push_back(name + ": " + text);
      settleRecipient(recipient, Stage::kReached);
      return;
    case DeliveryState::kPending:
    case DeliveryState::kUnknown:
      recipient.statuses.push_back(name + ": " + (text.empty() ? "no final status" : text));
      settleRecipient(recipient, Stage::kUnknown);
      return;
    case DeliveryState::kUndelivered:
    case DeliveryState::kExpired:
    case DeliveryState::kRejected:
      failed(sms.change, sms.recipient, sms.account, sms.attempt, name + ": " + text);
      return;
  }
}

// After a first try the recipient stays kOpen, which keeps its change in changes_ until resend()
// has run; after a second it is final. The change must still exist, or at() throws.
void DeliveryFollower::failed(uint64_t change, size_t recipient, const std::string& account, int attempt,
                              const std::string& status) {
  Recipient& r = changes_.at(change).recipients[recipient];
  r.statuses.push_back(status);
  if (attempt == 1) {
    retries_.push_back({change, recipient, account});
  } else {
    settleRecipient(r, Stage::kNotReached);
  }
}

void DeliveryFollower::settleRecipient(Recipient& recipient, Stage stage) { recipient.stage = stage; }

// Expects a group that is not empty and shares one change and one failed account, as Round()
// builds it, since front() speaks for all. Each path settles the recipients or hands them to
// admit(); one left open would keep its change from settling.
void DeliveryFollower::resend(const std::vector<Retry>& group) {
  Change& change = changes_.at(group.front().change);
  const auto notReached = [&](const std::string& why) {
    for (const Retry& retry : group) {
      Recipient& r = change.recipients[retry.recipient];
      if (!why.empty()) r.statuses.push_back(why);
      settleRecipient(r, Stage::kNotReached);
    }
  };
  if (!deps_.settings.DeliveryResend()) {
    notReached("");
    return;
  }
  if (!deps_.changes.StillCurrent(change.change)) {
    // A type's own text was about that type's alert alone.
    const std::string type = change.change.source == sms::AlertChange::Source::kType
                                 ? region::AlertTypeNames(change.change.types) + " "
                                 : std::string();
    notReached(change.change.kind == sms::AlertChange::Kind::kAlarm ? "no second try: the " + type + "alert is over"
                                                                    : "no second try: a newer " + type + "alarm went out");
    return;
  }
  std::vector<std::string> phones;
  std::vector<size_t> recipients;
  for (const Retry& retry : group) {
    phones.push_back(change.recipients[retry.recipient].phone);
    recipients.push_back(retry.recipient);
  }
  const storage::SmsTemplate sms{"", "", change.text};
  std::string lastError = "no other provider is configured";
  std::string lastTried;
  for (const settings::SmsProvider& provider : deps_.settings.SmsProviders()) {
    // The same string as accountFor() builds; were the two to differ, the text could go again
    // through the account that just failed.
    if (provider.SmsProviderName + '\n' + provider.SmsApiKey == group.front().failedAccount) continue;
    lastTried = provider.SmsProviderName;
    deps_.console.Print(std::string(kPrefix) + "sending " + sms::DescribeChange(change.change) + " once more to " +
                        std::to_string(phones.size()) + " number(s) through " + provider.SmsProviderName);
    auto sent = sms::NewSmsSenderFor(provider, deps_.senderContext)->SendSms(phones, sms);
    // The loop ends at the first provider that takes the send, even if its reply refuses some
    // phones: admit() then settles those as not reached.
    if (!sent) {
      lastError = provider.SmsProviderName + ": " + sent.error().Message();
      continue;
    }
    for (const Retry& retry : group) change.recipients[retry.recipient].resent = true;
    admit({provider, std::move(*sent), change.change, phones, change.text}, 2, recipients);
    return;
  }
  deps_.console.PrintError(Error(std::string(kPrefix) + sms::DescribeChange(change.change) + " could not be sent once more: " +
                                 lastError));
  deps_.metrics.SmsResendEnded(lastTried.empty() ? "none" : lastTried, "failed");
  for (const Retry& retry : group) change.recipients[retry.recipient].resent = !lastTried.empty();
  notReached("second try failed: " + lastError);
}

// An SMS is kept while its age is below the bound: at 30 min, one of 29 min 59 s stays and one of
// exactly 30 min goes.
void DeliveryFollower::giveUpPastBound(std::chrono::system_clock::time_point now) {
  const auto limit = std::chrono::duration_cast<std::chrono::system_clock::duration>(bound());
  std::map<std::string, size_t> givenUp;
  std::vector<Sms> keep;
  for (Sms& sms : pending_) {
    if (now - sms.acceptedAt < limit) {
      keep.push_back(std::move(sms));
      continue;
    }
    ++givenUp[providerName(sms.account)];
    finish(sms, DeliveryState::kPending, "");
  }
  pending_ = std::move(keep);
  for (const auto& [name, count] : givenUp) {
    deps_.console.PrintError(Error(std::string(kPrefix) + std::to_string(count) + " SMS through " + name +
                                   " had no final status after " + minutesText(bound()) + ": counted as unknown"));
  }
}

// New SMS join at the end, so the front holds the oldest: with a capacity of 100000 and 100250
// pending, the first 250 go. Second tries are admitted later in the round, so the list can be over
// the limit until the next one.
void DeliveryFollower::keepWithinCapacity() {
  if (pending_.size() <= deps_.timing.capacity) return;
  const size_t over = pending_.size() - deps_.timing.capacity;
  for (size_t i = 0; i < over; ++i) finish(pending_[i], DeliveryState::kPending, "given up: too many SMS followed");
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(over));
  deps_.console.PrintError(Error(std::string(kPrefix) + "more than " + std::to_string(deps_.timing.capacity) +
                                 " SMS followed: the " + std::to_string(over) + " oldest are given up as unknown"));
}

// Closes the changes without an open recipient, in the order of their numbers. Unknown recipients
// are counted in the metrics but not reported as missed, so a change with only reached and unknown
// ones ends without a notice.
void DeliveryFollower::settleChanges() {
  for (auto it = changes_.begin(); it != changes_.end();) {
    const Change& change = it->second;
    const bool open = std::ranges::any_of(change.recipients, [](const Recipient& r) { return r.stage == Stage::kOpen; });
    if (open) {
      ++it;
      continue;
    }
    std::vector<const Recipient*> missed;
    for (const Recipient& r : change.recipients) {
      const metrics::Reach reach = r.stage == Stage::kReached      ? metrics::Reach::kReached
                                   : r.stage == Stage::kNotReached ? metrics::Reach::kNotReached
                                                                   : metrics::Reach::kUnknown;
      deps_.metrics.RecipientSettled(reach, r.resent);
      if (r.stage == Stage::kNotReached) missed.push_back(&r);
    }
    if (!missed.empty()) {
      std::string message = sms::DescribeChange(change.change);
      message[0] = 'T';
      // The sequence number keeps two changes with the same description and phones from giving
      // equal messages, which a notifier that drops repeats would take for one.
      message += " (alert change " + std::to_string(change.change.sequence) + ") did not reach " +
                 std::to_string(missed.size()) + " of " + std::to_string(change.recipients.size()) + " number(s)";
      message += ": ";
      for (size_t i = 0; i < missed.size(); ++i) {
        if (i > 0) message += ", ";
        message += missed[i]->phone + " (";
        // In the order they were added, such as "a: Undelivered; no second try: the alert is
        // over".
        for (size_t j = 0; j < missed[i]->statuses.size(); ++j) message += (j > 0 ? "; " : "") + missed[i]->statuses[j];
        message += ")";
      }
      deps_.console.PrintError(Error(std::string(kPrefix) + message));
      deps_.notifier.CaptureExceptionAlert(kNotDelivered, message);
    }
    it = changes_.erase(it);
  }
}

}  // namespace kelvaro::server::delivery

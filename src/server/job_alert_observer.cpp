#include "server/job_alert_observer.h"

#include <algorithm>

#include "common/time/local_time.h"

namespace kelvaro::server {
namespace {

using region::AlertType;
using region::AlertTypeSet;
using region::DtoRegion;
using restapi::alertapi::DtoRegionAlert;
using sms::AlertChange;
using sms::SmsJob;
using storage::SmsTemplate;
using storage::Subscription;
using storage::TypeChangeSms;

constexpr std::string_view kAlertApiFailure = "Kelvaro - Air Alert API failure";
constexpr std::string_view kSubscriptionFailure = "Kelvaro - Subscription failure";
constexpr std::string_view kReloadFailure = "Kelvaro - Subscriptions reload failure";
constexpr std::string_view kNoSubscriptions = "Kelvaro - No subscriptions";
// How many names of unknown alert types are told, one line each, before they are no longer named.
constexpr size_t kMaxUnknownTypesTold = 64;

std::unique_ptr<state::IAlertMemoryStore> storeFor(const AlertObserverDeps& deps) {
  if (deps.pair != nullptr) return std::make_unique<pair::MemoryStore>(*deps.pair);
  if (!deps.settings.StateFile().empty()) return std::make_unique<state::StateFileStore>(deps.settings.StateFile());
  return nullptr;
}

const std::vector<std::string>& phonesOf(const Subscription& subscription) {
  static const std::vector<std::string> kNone;
  return subscription.Phones ? *subscription.Phones : kNone;
}

std::string regionLabel(const DtoRegion& region) { return region.RegionName + "(" + region.RegionId + ")"; }

// Why this text cannot go to this subscription, or nothing when it can. A subscription without
// phones or with an empty text is the subscription's fault, not the gateway's: no provider is
// asked, so none is marked for it. `kind` is "alarm", "clear", or a type's "CHEMICAL alarm".
std::optional<std::string> unsendable(const Subscription& subscription, size_t index, const DtoRegion& region,
                                      const SmsTemplate& sms, std::string_view kind, bool alarm) {
  std::string_view problem;
  if (phonesOf(subscription).empty()) {
    problem = "has no phone numbers";
  } else if (sms.Message.empty()) {
    problem = alarm ? "has an empty alarm text" : "has an empty clear text";
  } else {
    return std::nullopt;
  }
  return "Subscription " + std::to_string(index + 1) + " (" + regionLabel(subscription.Region) + ") " +
         std::string(problem) + ": the " + std::string(kind) + " SMS for " + regionLabel(region) + " was not sent";
}

// The regions of an alert list, each once, with the types of their records; the names of types the
// service does not name, each once; and how many regions stand under each type.
struct ListedAlerts {
  std::vector<ListedRegion> regions;
  std::vector<std::string> unknownNames;
  region::AlertTypeCounts counts{};
};

ListedAlerts listAlerts(const std::vector<DtoRegionAlert>& alerts) {
  ListedAlerts listed;
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(alerts.size());
  std::unordered_set<std::string> names;
  for (const DtoRegionAlert& alert : alerts) {
    restapi::alertapi::RecordAlertTypes read = restapi::alertapi::ReadAlertTypes(alert);
    // The alert service may list a region twice: it is one region, under the types of both.
    const auto [it, fresh] = at.try_emplace(alert.RegionId, listed.regions.size());
    if (fresh) {
      listed.regions.push_back({alert.RegionId, read.Types});
    } else {
      listed.regions[it->second].types = listed.regions[it->second].types.Union(read.Types);
    }
    for (std::string& name : read.UnknownNames) {
      if (names.insert(name).second) listed.unknownNames.push_back(std::move(name));
    }
  }
  for (const ListedRegion& region : listed.regions) {
    for (const AlertType type : region.types.Types()) ++listed.counts[static_cast<size_t>(type)];
  }
  return listed;
}

}  // namespace

std::vector<std::string> removeDuplicates(const std::vector<std::string>& phones, cli_utils::Console& console) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& phone : phones) {
    if (seen.insert(phone).second) {
      unique.push_back(phone);
    } else {
      console.Line("phone number duplicate detected and removed " + phone);
    }
  }
  return unique;
}

JobAlertObserver::JobAlertObserver(const AlertObserverDeps& deps)
    : deps_(deps),
      metrics_(deps.metrics),
      api_(deps.rest, deps.settings.AlertApiBaseUrl(), deps.settings.AlertApiKey()),
      notifier_(deps.settings, deps.console, deps.tracker, deps.rest, deps.notices, metrics_),
      dispatcher_(deps.settings, deps.providerList, deps.console, notifier_,
                  sms::SenderContext{deps.rest, restapi::smsapi::GatewayBaseUrls(deps.settings),
                                            deps.console.Log(), deps.tracker, &deps.notices},
                  deps.clock, metrics_, deps.tasks != nullptr ? *deps.tasks : systemTasks_, deps.follower),
      store_(storeFor(deps)),
      memory_({store_.get(), deps.settings.StateMaxAge(), deps.console, notifier_, metrics_, deps.clock,
               deps.tasks != nullptr ? *deps.tasks : systemTasks_}),
      watcher_(deps.watchClock != nullptr ? *deps.watchClock : deps.clock) {}

JobAlertObserver::~JobAlertObserver() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
}

void JobAlertObserver::RunNewAlertObserverJob(Shutdown& shutdown) {
  {
    const std::scoped_lock lock(settleLock_);
    running_ = true;
  }
  // A stop cuts the waits short and starts no further SMS; a send in flight goes on to its answer.
  stopOnShutdown_.emplace(shutdown.Token(), [this] { stop_.request_stop(); });
  task_ = std::thread([this, &shutdown] {
    if (StartUp(shutdown.Token())) {
      while (!stop_.stop_requested()) Cycle();
      if (shutdown.Done()) {
        memory_.AtStop();
        shutdown.StopNotify();
      }
    }
    {
      const std::scoped_lock lock(settleLock_);
      running_ = false;
    }
    taskEnded_.notify_all();
  });
}

bool JobAlertObserver::Settle(std::chrono::steady_clock::time_point deadline) {
  bool ended = false;
  {
    std::unique_lock lock(settleLock_);
    ended = taskEnded_.wait_until(lock, deadline, [this] { return !running_; });
  }
  const bool written = memory_.Flush(deadline);
  return ended && written;
}

bool JobAlertObserver::mayGoOn() const {
  return !stop_.stop_requested() && (deps_.pair == nullptr || deps_.pair->Leading());
}

bool JobAlertObserver::StartUp(std::stop_token context) {
  cli_utils::Console& console = deps_.console;
  metrics_.ObserverStarting();
  auto loaded = deps_.storage.ReadSubscriptions();
  if (!loaded) {
    console.PrintError(loaded.error());
    metrics_.ObserverEnded(loaded.error().Message());
    return false;
  }
  // In a pair the memory is taken over when this node begins to lead.
  if (deps_.pair == nullptr) {
    if (auto remembered = memory_.TakeOver()) changes_.Restore(std::move(*remembered));
  }
  console.Print("Started observing:");
  for (Subscription& subscription : *loaded) {
    for (const std::string& line : region::RegionWithChildrenLines(subscription.Region)) console.Line(line);
    if (subscription.Phones) subscription.Phones = removeDuplicates(*subscription.Phones, console);
    const auto alert = api_.AlertInRegion(subscription.Region.RegionId);
    // No record at all means the service knows of no alert there.
    const char* status = !alert ? "???" : (*alert && !(*alert)->ActiveAlerts.empty()) ? "Alert" : "Silence";
    console.Print(std::string("Current region status: ") + status);
    console.Line("");
  }
  setSubscriptions(std::move(*loaded));
  dispatcher_.CheckSmsProviderBalanceAndShiftIfNeeded();
  {
    const std::scoped_lock lock(subscriptionsLock_);
    handledActionIndex_ = api_.LastKnownActionIndex();
  }
  if (!watcher_.ObserveFileChanges(context, deps_.storage.SubscriptionsPath(), [this] { ReloadSubscriptions(); })) {
    console.PrintError(Error(deps_.storage.SubscriptionsPath().string() +
                             " is not watched: changes take effect when the service restarts"));
  }
  console.Print("Waiting for new events...");
  metrics_.ObserverPolling();
  return true;
}

void JobAlertObserver::setSubscriptions(std::vector<Subscription> subscriptions) {
  const std::scoped_lock lock(subscriptionsLock_);
  subscriptions_ = std::move(subscriptions);
  index_.Rebuild(subscriptions_);
  metrics_.SubscriptionsLoaded(subscriptions_.size());
}

void JobAlertObserver::ReloadSubscriptions() {
  cli_utils::Console& console = deps_.console;
  const std::string path = deps_.storage.SubscriptionsPath().string();
  std::string_view subject;
  std::string notice;
  {
    const std::scoped_lock lock(subscriptionsLock_);
    auto loaded = deps_.storage.ReadSubscriptionsAllowingNone();
    if (!loaded) {
      // A file that cannot be read, a cut write or garbage is not the administrator's new list: the
      // last good one goes on being texted until a reload succeeds.
      console.PrintError(loaded.error());
      metrics_.SubscriptionsReloaded(loaded.error().Message());
      console.Line(path + " changed, but the previous subscriptions are kept");
      // A fix of the file's permissions alone changes neither its size nor its time.
      watcher_.AlsoOnStatusChange(true);
      subject = kReloadFailure;
      notice = path + " could not be reloaded, the previous " + std::to_string(subscriptions_.size()) +
               " subscription(s) are still texted: " + loaded.error().Message();
    } else {
      if (loaded->empty()) {
        // What the administrator asked for, but nobody will be texted now.
        console.PrintError(Error(std::string(storage::kNoSubscriptionsText)));
        subject = kNoSubscriptions;
        notice = path + " holds no subscription: nobody will be texted about alerts";
      }
      for (Subscription& subscription : *loaded) {
        if (subscription.Phones) subscription.Phones = removeDuplicates(*subscription.Phones, console);
      }
      subscriptions_ = std::move(*loaded);
      index_.Rebuild(subscriptions_);
      metrics_.SubscriptionsLoaded(subscriptions_.size());
      metrics_.SubscriptionsReloaded("");
      console.Line(path + " changed, subscriptions updated");
      watcher_.AlsoOnStatusChange(false);
    }
    // The next successful status request fetches the alert list again.
    handledActionIndex_ = 0;
  }
  // Outside the lock: the notifier takes a lock of its own.
  if (!notice.empty()) notifier_.CaptureExceptionAlert(subject, notice);
}

bool JobAlertObserver::leading() {
  const auto leadership = deps_.pair->AwaitLeading(deps_.settings.AlertPollingPeriod(), stop_.get_token());
  if (!leadership) return false;
  if (*leadership == leadership_) {
    deps_.clock.SleepUnless(deps_.settings.AlertPollingPeriod(), stop_.get_token());
    return deps_.pair->Leading();
  }
  // Leading anew, at once: what the other node remembered is where this one goes on from.
  leadership_ = *leadership;
  changes_.Restore(memory_.TakeOver().value_or(state::AlertMemory{}));
  const std::scoped_lock lock(subscriptionsLock_);
  handledActionIndex_ = 0;
  return true;
}

void JobAlertObserver::Cycle() {
  cli_utils::Console& console = deps_.console;
  if (deps_.pair != nullptr) {
    if (!leading()) return;
  } else {
    deps_.clock.SleepUnless(deps_.settings.AlertPollingPeriod(), stop_.get_token());
  }

  const auto polledAt = deps_.clock.Now();
  const restapi::alertapi::StatusResult status = api_.Status();
  metrics_.StatusPolled(status.error ? metrics::Outcome::kFailed : metrics::Outcome::kOk,
                        status.error ? status.error->Message() : "");
  if (status.error) {
    console.Line(api_.StatusUrl() + " [failed]");
    notifier_.CaptureExceptionAlert(kAlertApiFailure, api_.StatusUrl() + " failed - " + status.error->Message());
    // A failed write of the memory is tried again all the same.
    memory_.Refresh();
    deps_.clock.SleepUnless(deps_.settings.AlertWaitAfterError(), stop_.get_token());
    statusFailed_ = true;
    return;
  }
  if (statusFailed_) console.Print(api_.StatusUrl() + " [ok]");
  {
    const std::scoped_lock lock(subscriptionsLock_);
    if (status.lastActionIndex == handledActionIndex_) {
      statusFailed_ = false;
      // Nothing changed since the last list: the memory still matches the alert service.
      memory_.Current(polledAt);
      memory_.Refresh();
      return;
    }
  }

  metrics_.ChangeSeen();
  const auto alerts = api_.Alerts();
  metrics_.AlertListFetched(alerts ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
  if (!alerts) {
    console.Line(api_.AlertsUrl() + " [failed]");
    // No blank after the dash in this message, unlike the status one.
    notifier_.CaptureExceptionAlert(kAlertApiFailure, api_.AlertsUrl() + " failed -" + alerts.error().Message());
    deps_.clock.SleepUnless(deps_.settings.AlertWaitAfterError(), stop_.get_token());
    statusFailed_ = false;
    alertsFailed_ = true;
    return;
  }
  if (alertsFailed_) console.Print(api_.AlertsUrl() + " [ok]");
  memory_.Current(polledAt);
  const ListedAlerts listed = listAlerts(*alerts);
  tellUnknownTypes(listed.unknownNames);
  metrics_.AlertsActive(listed.counts);
  std::vector<SmsJob> jobs;
  std::vector<std::string> forgotten;
  std::vector<state::RegionEntry> settled;
  std::vector<state::RegionEntry> sending;
  {
    const std::scoped_lock lock(subscriptionsLock_);
    jobs = detectChanges(listed.regions, forgotten, settled, sending);
    // Handled once decided: a reload while the SMS go out sets the counter back, and the next
    // successful poll fetches the list again, finding these changes already remembered.
    handledActionIndex_ = status.lastActionIndex;
    metrics_.SubscribedRegionsUnderAlert(changes_.Subscribed(index_));
  }
  // Outside the lock: the write-ahead may wait a moment for the store.
  memory_.WriteAhead(forgotten, settled, sending);
  dispatcher_.SendCycle(jobs, [this] { return mayGoOn(); });
  memory_.DropUnsent();
  memory_.Refresh();
  metrics_.CounterHandled(status.lastActionIndex);
  alertsFailed_ = false;
  statusFailed_ = false;
}

void JobAlertObserver::tellUnknownTypes(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (unknownTypesTold_.contains(name)) continue;
    if (unknownTypesTold_.size() < kMaxUnknownTypesTold) {
      unknownTypesTold_.insert(name);
      deps_.console.Print("The alert service reports an alert type that kelvaro does not know, \"" + name +
                          "\": its alerts count as UNKNOWN");
    } else if (!unknownTypesUnnamed_) {
      unknownTypesUnnamed_ = true;
      deps_.console.Print("The alert service reports more alert types that kelvaro does not know: they are no "
                          "longer named, and count as UNKNOWN");
    }
  }
}

std::vector<SmsJob> JobAlertObserver::detectChanges(const std::vector<ListedRegion>& listed,
                                                    std::vector<std::string>& forgotten,
                                                    std::vector<state::RegionEntry>& settled,
                                                    std::vector<state::RegionEntry>& sending) {
  // The index finds a region only through a subscription that holds it, so the subscription for a
  // found region always exists. Each job copies its phones and text, so that the SMS can go out
  // after the lock is released, whatever a reload does to the list meanwhile.
  std::vector<SmsJob> jobs;
  // The other node, cut apart from this one, may have texted the same recipients.
  const auto uncoordinated = [this](size_t recipients) {
    if (deps_.pair != nullptr && deps_.pair->CurrentRole() == pair::Role::kUncoordinated) {
      deps_.pair->CountUncoordinated(recipients);
    }
  };
  const auto send = [&](const std::string& id, const RegionIndex::Hit& hit, const TypeChangeSms& sms) {
    const Subscription& subscription = subscriptions_[hit.subscription];
    const bool alarm = sms.What == TypeChangeSms::Kind::kAlarm;
    const bool own = sms.From == TypeChangeSms::Source::kType;
    AlertChange change;
    if (deps_.changes != nullptr) {
      change = deps_.changes->Decided(hit.region->RegionId, hit.region->RegionName,
                                      alarm ? AlertChange::Kind::kAlarm : AlertChange::Kind::kClear, sms.Types,
                                      own ? AlertChange::Source::kType : AlertChange::Source::kRegion);
    }
    // The region's own texts keep their lines; a type's own text names its type.
    const std::string type = own ? region::AlertTypeNames(sms.Types) + " " : "";
    // The time is the one at which the SMS's turn comes, as the line is printed.
    std::string event = std::string(alarm ? " Alert started: " : " Alert finished: ") + type + regionLabel(*hit.region);
    // The memory kept on disk follows the SMS: it changes once the SMS has been handled.
    std::function<void()> handled;
    if (alarm) {
      handled = [this, id, types = sms.Types] { memory_.Remember(id, types); };
    } else if (own) {
      handled = [this, id, types = sms.Types] { memory_.ForgetTypes(id, types); };
    } else {
      handled = [this, id] { memory_.Forget(id); };
    }
    if (auto problem = unsendable(subscription, hit.subscription, *hit.region, sms.Text,
                                  type + (alarm ? "alarm" : "clear"), alarm)) {
      jobs.push_back({[this, event = std::move(event), problem = std::move(*problem)] {
                        deps_.console.Print(EventTimestamp(deps_.clock.Now()) + event);
                        deps_.console.PrintError(Error("SMS message(s) not sent - " + problem));
                        notifier_.CaptureExceptionAlert(kSubscriptionFailure, problem);
                      },
                      std::nullopt, std::move(handled)});
      return;
    }
    sending.push_back({id, sms.Types});
    jobs.push_back({[this, event = std::move(event)] { deps_.console.Print(EventTimestamp(deps_.clock.Now()) + event); },
                    SmsJob::Text{phonesOf(subscription), sms.Text},
                    [uncoordinated, recipients = phonesOf(subscription).size(), handled = std::move(handled)] {
                      uncoordinated(recipients);
                      handled();
                    },
                    std::move(change)});
  };
  // A region changes in the memory once its SMS have been handled, and is marked pending (its region
  // given back in `sending`) until then. Changes without an SMS are given back in `forgotten` and
  // `settled`, for one write: regions nobody follows, and types no text of the subscription tells of.
  changes_.Detect(listed, index_, [&](const AlertChangeDetector::Change& c) {
    if (c.hit == nullptr) {
      if (c.after.Empty()) {
        forgotten.push_back(c.id);
      } else {
        settled.push_back({c.id, c.after});
      }
      return;
    }
    const storage::TypeChange told = storage::SmsForTypeChange(c.before, c.after, subscriptions_[c.hit->subscription]);
    if (c.settle || !told.Untold.Empty()) {
      // The types that started or ended without an SMS are as good as told.
      const AlertTypeSet untoldStarted = told.Untold.Minus(c.before);
      const AlertTypeSet untoldEnded = told.Untold.Minus(c.after);
      settled.push_back({c.id, c.before.Union(untoldStarted).Minus(untoldEnded)});
    }
    if (deps_.changes != nullptr) deps_.changes->Changed(c.hit->region->RegionId, c.before, c.after);
    if (c.before.Empty() && !c.after.Empty()) metrics_.AlertStarted();
    if (!c.before.Empty() && c.after.Empty()) metrics_.AlertEnded();
    for (const TypeChangeSms& sms : told.Sms) send(c.id, *c.hit, sms);
  });
  return jobs;
}

void AlertChangeDetector::Detect(const std::vector<ListedRegion>& listed, const RegionIndex& index,
                                 const OnChange& changed) {
  std::unordered_set<std::string_view> current;
  current.reserve(listed.size());
  for (const ListedRegion& region : listed) current.insert(region.id);

  // Ended alerts first: remembered regions that left the list, then pending ones not on it.
  std::vector<std::string> gone;
  for (const state::RegionEntry& entry : remembered_) {
    if (!current.contains(entry.Id)) gone.push_back(entry.Id);
  }
  for (const state::RegionEntry& entry : pending_) {
    if (!current.contains(entry.Id) && !remembered_.Contains(entry.Id)) gone.push_back(entry.Id);
  }
  for (const std::string& id : gone) {
    const state::RegionEntry* told = remembered_.Find(id);
    const bool settle = pending_.Contains(id) || (told != nullptr && !told->Types);
    const auto hit = index.Find(id);
    changed({id, hit ? &*hit : nullptr, toldBefore(id, {}), {}, settle});
    remembered_.Erase(id);
  }

  // Then started and changed ones, and pending ones on the list. A region that came under alert
  // before anyone subscribed to it stays remembered, so its subscription later gets the clear text
  // but no alarm.
  for (const ListedRegion& region : listed) {
    const std::string& id = region.id;
    const state::RegionEntry* told = remembered_.Find(id);
    const bool pending = pending_.Contains(id);
    if (told != nullptr && !pending && told->Types == region.types) continue;
    const auto hit = index.Find(id);
    if (told == nullptr && !hit && !pending && remembered_.size() >= state::kMaxRemembered) continue;
    const bool settle = pending || (told != nullptr && !told->Types);
    const AlertTypeSet before = toldBefore(id, region.types);
    if (told == nullptr) {
      remembered_.Insert({id, region.types});
    } else {
      remembered_.SetTypes(id, region.types);
    }
    changed({id, hit ? &*hit : nullptr, before, region.types, settle});
  }
  pending_.Clear();
}

AlertTypeSet AlertChangeDetector::toldBefore(const std::string& id, AlertTypeSet after) const {
  // A region remembered without its types stands as a whole for the types it is under now.
  const AlertTypeSet asAWhole{AlertType::kUnnamed};
  const state::RegionEntry* told = remembered_.Find(id);
  const AlertTypeSet toldTypes =
      told == nullptr ? AlertTypeSet{} : told->Types.value_or(after.Empty() ? asAWhole : after);
  const state::RegionEntry* mark = pending_.Find(id);
  if (mark == nullptr) return toldTypes;
  // The types whose SMS may not have reached the people: each gets what its state now calls for.
  const AlertTypeSet inFlight = mark->Types.value_or(toldTypes.Union(after).Union(asAWhole));
  if (after.Empty()) return toldTypes.Union(inFlight);
  // Every type people were told of was in flight: the region's clear may have reached them, so
  // the region comes under alert anew.
  if (toldTypes.Minus(inFlight).Empty()) return {};
  return toldTypes.Minus(inFlight).Union(inFlight.Minus(after));
}

void AlertChangeDetector::Restore(state::AlertMemory memory) {
  remembered_ = std::move(memory.Alerts);
  pending_ = std::move(memory.Pending);
}

std::vector<metrics::SubscribedAlert> AlertChangeDetector::Subscribed(const RegionIndex& index) const {
  std::vector<metrics::SubscribedAlert> regions;
  for (const state::RegionEntry& entry : remembered_) {
    if (const auto hit = index.Find(entry.Id)) {
      regions.push_back({entry.Id, hit->region->RegionName, entry.Types.value_or(AlertTypeSet{})});
    }
  }
  return regions;
}

}  // namespace kelvaro::server

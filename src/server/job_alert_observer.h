#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/process_log.h"
#include "common/shutdown.h"
#include "common/task.h"
#include "metrics/metrics.h"
#include "region/alert_type.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "restapi/utils.h"
#include "server/memory/alert_memory_keeper.h"
#include "server/delivery/alert_changes.h"
#include "server/notify/alert_notifier.h"
#include "server/notify/notice_queue.h"
#include "server/pair/coordinator.h"
#include "server/sms/sms_dispatcher.h"
#include "server/subscriptions_watcher.h"
#include "settings/settings.h"
#include "storage/region_index.h"
#include "storage/storage.h"
#include "storage/type_texts.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server {

// The process-wide pieces the alert observer works with; all must outlive it.
struct AlertObserverDeps {
  const settings::Settings& settings;
  settings::Providers& providerList;
  const storage::Storage& storage;
  cli_utils::Console& console;
  const restapi::RestClient& rest;
  tracking::IErrorTracker& tracker;
  // Where operator notices are sent from, so that they never hold up the alerts.
  notify::NoticeQueue& notices;
  // Where the observer, its SMS dispatch and its notices are counted. Notices still waiting count
  // into it after the observer has gone, so it must outlive `notices`' work.
  metrics::Metrics& metrics;
  IClock& clock;
  // The waits of the subscriptions file watcher (one second each); `clock` when none is given.
  IClock* watchClock = nullptr;
  // Starts the SMS dispatch's tasks (sends several at once, the resume after a suspension); the
  // system's when none is given.
  ITaskStarter* tasks = nullptr;
  // In a pair: the coordination that says when this node leads, and keeps the memory of alerts.
  pair::Coordinator* pair = nullptr;
  // With delivery reports: who follows each accepted SMS, and the record of alert changes the
  // observer numbers each change in as it decides it.
  sms::ISmsFollower* follower = nullptr;
  delivery::AlertChangeRecord* changes = nullptr;
};

// The index of subscribed regions lives with the subscriptions, below the commands that use it too.
using storage::RegionIndex;

// A region on one alert list with its alert types: a region listed more than once is under every
// type of its records.
struct ListedRegion {
  std::string id;
  region::AlertTypeSet types;  // never empty
};

// Remembers the regions under alert with their alert types, and tells, for each new alert list, in
// which regions the types changed: an alert ended, started, or changed its types. Every region under
// alert is remembered, subscribed or not, up to state::kMaxRemembered regions (past that, regions
// nobody follows are not remembered: they have no SMS). Constant time per region, whatever the size
// of the memory.
class AlertChangeDetector {
 public:
  // One region whose alert types changed.
  struct Change {
    const std::string& id;
    const RegionIndex::Hit* hit;  // its subscription; null for a region nobody follows
    // What people were told: the types remembered, or for a region pending since a takeover, the
    // types that make its SMS what its state calls for; empty when it was not under alert.
    region::AlertTypeSet before;
    region::AlertTypeSet after;  // empty: it left the list
    // The memory held something else than `before` for the region: it was pending, or remembered
    // without its types (then the types now active are taken as told: `before` is `after`).
    bool settle = false;
  };
  using OnChange = std::function<void(const Change&)>;

  // Calls `changed` for every remembered region that left the list, then for every region of
  // `listed` (each region once) that is new or whose types changed, in list order. A pending region
  // changes to what the list says, its pending types told what their state calls for.
  void Detect(const std::vector<ListedRegion>& listed, const RegionIndex& index, const OnChange& changed);
  // Starts from a memory taken over in place of an empty one: its alerts are remembered, in their
  // order, and its pending regions change at the next Detect.
  void Restore(state::AlertMemory memory);
  // The remembered regions under alert that `index` holds, in the order they were remembered, each
  // with its name there and its types.
  std::vector<metrics::SubscribedAlert> Subscribed(const RegionIndex& index) const;

 private:
  // The `before` of region `id`, now under `after`.
  region::AlertTypeSet toldBefore(const std::string& id, region::AlertTypeSet after) const;

  state::RegionSet remembered_;
  state::RegionSet pending_;  // regions whose last SMS may not have reached the people
};

// The heart of the service: loads the subscriptions, then polls the alert service and sends the
// subscriptions' SMS when alerts start and end in their regions or districts.
class JobAlertObserver {
 public:
  explicit JobAlertObserver(const AlertObserverDeps& deps);
  ~JobAlertObserver();
  JobAlertObserver(const JobAlertObserver&) = delete;
  JobAlertObserver& operator=(const JobAlertObserver&) = delete;

  // Starts the observer's task and returns at once. Once `shutdown` is done the task starts no
  // further SMS and cuts its waits short; the cycle under way settles the SMS in flight, and the task
  // then asks for the memory's last write, calls the shutdown's StopNotify() and ends. Call at most
  // once.
  void RunNewAlertObserverJob(Shutdown& shutdown);
  // At a stop, from any task: waits until the observer's task has ended (its SMS in flight settled)
  // and the memory has been written, or until `deadline`; true when both came in time. At once when
  // the task never ran or has ended.
  bool Settle(std::chrono::steady_clock::time_point deadline);

  // The steps of the task, for tests that drive it one cycle at a time.
  // Loads the subscriptions, prints them with their regions' states, checks the balance and starts
  // watching the subscriptions file. False (after printing the error) when they cannot be read.
  bool StartUp(std::stop_token context);
  // One polling cycle: the wait, the status request, and the alert list when the counter moved.
  void Cycle();
  // What the file watcher calls when the subscriptions file changed.
  void ReloadSubscriptions();

 private:
  void setSubscriptions(std::vector<storage::Subscription> subscriptions);
  // In a pair: false (after waiting at most a polling period) while this node does not lead; when it
  // begins to lead anew, the memory is taken over from the pair first.
  bool leading();
  // The SMS of the alert changes in `listed`, each owning what it sends; the changes of the memory
  // without an SMS, and the regions of those SMS with their types, for AlertMemoryKeeper::WriteAhead.
  // Call under subscriptionsLock_.
  std::vector<sms::SmsJob> detectChanges(const std::vector<ListedRegion>& listed, std::vector<std::string>& forgotten,
                                         std::vector<state::RegionEntry>& settled,
                                         std::vector<state::RegionEntry>& sending);
  // One line for each alert type name of `names` not told before, up to a bound.
  void tellUnknownTypes(const std::vector<std::string>& names);
  // May the cycle's next SMS leave: not once the service stops, nor once another node leads.
  bool mayGoOn() const;

  const AlertObserverDeps deps_;
  metrics::Metrics& metrics_;
  restapi::alertapi::ApiUkraineAlert api_;
  notify::AlertNotifier notifier_;
  SystemTaskStarter systemTasks_;  // what the dispatcher starts its tasks with when the deps give none
  sms::SmsDispatcher dispatcher_;
  // Ends the waits and the cycles: when the observer goes away, or when the service stops.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> stopOnShutdown_;

  // Guards the lists and the handled counter, never a gateway's round trip: a cycle decides its SMS
  // under it and sends them after releasing it, so that a reload never waits for a send.
  std::mutex subscriptionsLock_;
  // State below is guarded by subscriptionsLock_.
  std::vector<storage::Subscription> subscriptions_;
  RegionIndex index_;
  uint64_t handledActionIndex_ = 0;

  // State below belongs to the polling task alone.
  AlertChangeDetector changes_;
  bool statusFailed_ = false;
  bool alertsFailed_ = false;
  std::unordered_set<std::string> unknownTypesTold_;  // the names of unknown alert types told so far
  bool unknownTypesUnnamed_ = false;  // past the bound, the line that further names are not told was printed

  std::unique_ptr<state::IAlertMemoryStore> store_;  // none: the memory lives in the process only
  memory::AlertMemoryKeeper memory_;  // what changes_ holds, as it outlives the process
  uint64_t leadership_ = 0;   // in a pair: the leadership whose memory changes_ holds
  SubscriptionsWatcher watcher_;

  std::mutex settleLock_;
  std::condition_variable taskEnded_;
  bool running_ = false;  // guarded by settleLock_: the task runs
  std::thread task_;
};

// The phones without repeats, in first-seen order; each dropped repeat is reported on the console.
std::vector<std::string> removeDuplicates(const std::vector<std::string>& phones, cli_utils::Console& console);

}  // namespace kelvaro::server

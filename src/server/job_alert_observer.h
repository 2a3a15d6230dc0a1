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

// Remembers the regions under alert and tells, for each new alert list, in which regions an alert
// ended and in which one started. Every region under alert is remembered, subscribed or not, up to
// state::kMaxRemembered regions (past that, regions nobody follows are not remembered: they have no
// SMS). Constant time per region, whatever the size of the memory.
class AlertChangeDetector {
 public:
  // A change in region `id`; `hit` is its subscription, or null for a region nobody follows.
  using OnChange = std::function<void(const std::string& id, const RegionIndex::Hit* hit)>;

  // Calls `ended` for every remembered region that left the list, then `started` for every region of
  // the list that was not remembered, in list order. A pending region changes to what the list
  // says: `started` when it is on the list, `ended` when it is not.
  void Detect(const std::vector<restapi::alertapi::DtoRegionAlert>& alerts, const RegionIndex& index,
              const OnChange& ended, const OnChange& started);
  // Starts from a memory taken over in place of an empty one: its alerts are remembered, in their
  // order, and its pending regions change at the next Detect.
  void Restore(state::AlertMemory memory);
  // How many remembered regions under alert `index` holds.
  size_t CountSubscribed(const RegionIndex& index) const;

 private:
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
  // The SMS of the alert changes in `alerts`, each owning what it sends, the regions of those SMS,
  // and the changes of regions nobody follows. Call under subscriptionsLock_.
  std::vector<sms::SmsJob> detectChanges(const std::vector<restapi::alertapi::DtoRegionAlert>& alerts,
                                         std::vector<std::string>& sending, std::vector<std::string>& forgotten,
                                         std::vector<std::string>& remembered);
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

#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/task.h"
#include "metrics/metrics.h"
#include "region/alert_type.h"
#include "server/memory/memory_writer.h"
#include "server/notify/alert_notifier.h"
#include "state/alert_memory.h"
#include "state/memory_store.h"

namespace kelvaro::server::memory {

// How long the SMS of a cycle wait for the write that marks them pending: past it they leave anyway.
inline constexpr std::chrono::milliseconds kWriteAheadWait{50};

// Keeps the alert observer's memory of regions under alert in a store (the state file, or etcd in a
// pair), so that a restart or a takeover neither repeats the alarms of alerts still going on nor
// loses the clears of alerts that ended meanwhile. The memory follows the SMS, not the decisions: a
// region whose alarm or clear is still to go out keeps its old state until its SMS has been handled,
// and before a cycle's SMS leave, their regions are marked pending, so that whoever takes the memory
// over after a crash texts them what their state then calls for. Writes go through a MemoryWriter:
// the observer never waits for the store, but for the write-ahead's kWriteAheadWait. Used by the
// observer's task, but for Flush, which any task may call.
class AlertMemoryKeeper {
 public:
  struct Deps {
    state::IAlertMemoryStore* store;  // null: the memory is kept in the process only, and nothing is written
    std::chrono::minutes maxAge;
    cli_utils::Console& console;
    notify::AlertNotifier& notifier;
    metrics::Metrics& metrics;
    IClock& clock;
    ITaskStarter& tasks;  // starts the writer's task
    std::chrono::milliseconds writeAheadWait = kWriteAheadWait;
  };

  explicit AlertMemoryKeeper(const Deps& deps);

  bool Enabled() const { return deps_.store != nullptr; }

  // At start (and in a pair, whenever this node begins to lead): the remembered memory to begin
  // with, with one line saying how many alerts were taken over and from when; none (after saying
  // why) when there is no memory fit to take over: none stored, one that is not a memory, or one last
  // current longer ago than the bound. When the store knows the memory's age, that age alone says
  // whether it is fresh; otherwise its ConfirmedAt is judged by this machine's clock. The keeper then
  // goes on from the memory taken over, or from an empty one; nothing from before the call is
  // written after it.
  std::optional<state::AlertMemory> TakeOver();

  // The alert service answered a status poll made at `when`, and the memory now stands for what it
  // said: the next write carries that time.
  void Current(std::chrono::system_clock::time_point when);
  // Before a cycle's SMS leave, one write for all, waited for at most the write-ahead's bound when an
  // SMS is to leave:
  // - `forgotten`: regions that leave the memory without an SMS (nobody follows them);
  // - `settled`: regions whose types the memory takes without an SMS, in place of those it held
  //   (nobody follows them, their types were not known, or no text tells of some of them); one
  //   without types leaves the alerts. Their pending marks go, but for regions also in `sending`;
  // - `sending`: the regions whose SMS are about to leave, each with the types they tell (a region
  //   may come more than once), marked pending. A region pending since the memory was taken over
  //   keeps a mark until these SMS are handled.
  void WriteAhead(const std::vector<std::string>& forgotten, const std::vector<state::RegionEntry>& settled,
                  const std::vector<state::RegionEntry>& sending);
  // An alarm of `id` telling of `types` has been handled: they join the region's types (the region
  // joins the memory when it was not in it), and their pending marks go.
  void Remember(const std::string& id, region::AlertTypeSet types);
  // A clear of `types` of `id` has been handled while the region stays under alert: they leave the
  // region's types, and their pending marks go.
  void ForgetTypes(const std::string& id, region::AlertTypeSet types);
  // The region's clear of `id` has been handled: the region leaves the memory, and its pending mark
  // goes.
  void Forget(const std::string& id);
  // The cycle's SMS that were never handled (the observer stopped starting SMS) did not leave: the
  // marks the last WriteAhead gave their regions go, and the regions keep their old state.
  void DropUnsent();
  // Writes when nothing has been written yet, after a failed write, or when the memory was last
  // written long enough ago that a start after a stop now would judge it by too old a time.
  void Refresh();
  // The last write before the process stops, when the memory has changed since it was last written.
  void AtStop();
  // Waits until every write asked for so far has been made or tried, or until `deadline`; true
  // when they have. Any task.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  // Asks the writer for a write of the memory as it is now; the change's number.
  uint64_t write();
  // Takes `types` off the pending mark of `id`, and off what this cycle marked; under mutex_.
  void unmark(const std::string& id, region::AlertTypeSet types);
  // What a write gave, on the writer's task.
  void written(const state::AlertMemory& memory, const Result<void>& result);

  const Deps deps_;
  // How often an unchanged memory is written again, so that its time stays recent.
  const std::chrono::seconds refreshPeriod_;

  mutable std::mutex mutex_;
  // State below is guarded by mutex_: the writer's task reads the memory and records what it wrote.
  state::AlertMemory memory_;  // its ConfirmedAt: when it was last known to match the alert service
  std::optional<std::chrono::sys_seconds> written_;  // the time of the memory last written
  bool failing_ = false;  // in a spell of failed writes

  // State below belongs to the observer's task alone.
  std::optional<std::chrono::system_clock::time_point> lastAsked_;  // when a write was last asked for
  // The types of each region that the last WriteAhead marked pending, not handled yet.
  std::unordered_map<std::string, region::AlertTypeSet> marked_;

  std::unique_ptr<MemoryWriter> writer_;  // none without a store; last, so that it goes first
};

}  // namespace kelvaro::server::memory

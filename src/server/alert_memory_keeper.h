#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli_utils/utils.h"
#include "common/clock.h"
#include "metrics/metrics.h"
#include "server/notify/alert_notifier.h"
#include "state/alert_memory.h"
#include "state/memory_store.h"

namespace kelvaro::server {

// Keeps the alert observer's memory of regions under alert in a store (the state file), so that a restart
// neither repeats the alarms of alerts still going on nor loses the clears of alerts that ended
// meanwhile. The file follows the SMS, not the decisions: a region whose alarm or clear is still to
// go out keeps its old place in the file until its SMS has been handled, so that a crash repeats at
// most the SMS in flight and loses none. Used by the observer's task alone.
class AlertMemoryKeeper {
 public:
  struct Deps {
    state::IAlertMemoryStore* store;  // null: the memory is kept in the process only, and nothing is written
    std::chrono::minutes maxAge;
    cli_utils::Console& console;
    notify::AlertNotifier& notifier;
    metrics::Metrics& metrics;
    IClock& clock;
  };

  explicit AlertMemoryKeeper(const Deps& deps);

  bool Enabled() const { return deps_.store != nullptr; }

  // At start (and in a pair, whenever this node begins to lead): the remembered regions to begin
  // with, with one line saying how many were taken over and from when; none (after saying why) when
  // there is no memory fit to take over: none stored, one that is not a memory, or one last current
  // longer ago than the bound. The keeper then starts from an empty memory.
  std::optional<std::vector<std::string>> TakeOver();

  // The alert service answered a status poll made at `when`, and the memory now stands for what it
  // said: the next write carries that time.
  void Current(std::chrono::system_clock::time_point when);
  // Changes that no SMS waits for (regions nobody follows), written at once in one write.
  void Apply(const std::vector<std::string>& forgotten, const std::vector<std::string>& remembered);
  // The clear of `id` has been handled: the region leaves the file.
  void Forget(const std::string& id);
  // The alarm of `id` has been handled: the region joins the file.
  void Remember(const std::string& id);
  // Writes when nothing has been written yet, after a failed write, or when the memory was last
  // written long enough ago that a start after a stop now would judge it by too old a time.
  void Refresh();
  // The last write before the process stops, when the memory has been confirmed since.
  void AtStop();

 private:
  void write();

  const Deps deps_;
  // How often an unchanged memory is written again, so that its time stays recent.
  const std::chrono::seconds refreshPeriod_;
  std::vector<std::string> ids_;
  std::chrono::sys_seconds current_{};  // when the memory was last known to match the alert service
  std::optional<std::chrono::sys_seconds> written_;  // the time of the memory last written
  std::optional<std::chrono::system_clock::time_point> lastAttempt_;  // when a write was last tried
  bool failing_ = false;  // in a spell of failed writes
};

}  // namespace kelvaro::server

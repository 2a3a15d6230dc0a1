/*
 * Keeps a list of alert ids in a store so that a restart can carry on with the alerts in progress
 * instead of announcing them again. TakeOver replaces the in-memory state with what the store
 * holds, if that is recent enough, and hands the ids to the caller. After that, Apply changes the
 * ids and writes at once, while Current only moves the confirmation time, which reaches the store
 * with the next write from Apply, Refresh or AtStop. A failed write leaves a flag that makes each
 * Refresh try again until one succeeds.
 */
#include "server/alert_memory_keeper.h"

#include <algorithm>

#include "common/local_time.h"

namespace kelvaro::server {
namespace {

constexpr std::string_view kStateUnusable = "Kelvaro - State file unusable";
constexpr std::string_view kStateWriteFailure = "Kelvaro - State file write failure";

// Often enough that a start after a stop finds the memory well inside its bound, and no more than
// once a minute.
std::chrono::seconds refreshPeriodFor(std::chrono::minutes maxAge) {
  // A limit of 3 min gives 180 s / 5 = 36 s; 10 min gives 120 s, cut to 60 s; a limit of zero is
  // raised to 1 s.
  const auto fifth = std::chrono::duration_cast<std::chrono::seconds>(maxAge) / 5;
  return std::clamp(fifth, std::chrono::seconds(1), std::chrono::seconds(60));
}

// Whole minutes, rounded down: 119 s reads "1 min".
std::string minutesText(std::chrono::seconds age) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(age).count()) + " min";
}

}  // namespace

AlertMemoryKeeper::AlertMemoryKeeper(const Deps& deps) : deps_(deps), refreshPeriod_(refreshPeriodFor(deps.maxAge)) {}

std::optional<std::vector<std::string>> AlertMemoryKeeper::TakeOver() {
  if (!Enabled()) return std::nullopt;
  const std::string file = deps_.store->Name();
  auto read = deps_.store->Read();
  std::optional<std::vector<std::string>> taken;
  // Cleared before the result is examined, so every path that takes nothing over leaves no ids and
  // a confirmation time at the epoch, which the first later time passed to Current replaces.
  ids_.clear();
  current_ = {};
  written_.reset();
  if (!read) {
    const std::string consequence = ": the alerts in progress are announced as new";
    if (read.error().Problem == state::ReadProblem::kMissing) {
      deps_.console.PrintError(Error("no memory of alerts in " + file + " yet" + consequence));
    } else {
      const std::string why = read.error().Reason.Message() + consequence + ", and the file is replaced at the next write";
      deps_.console.PrintError(Error(why));
      deps_.notifier.CaptureExceptionAlert(kStateUnusable, why);
    }
  } else {
    const auto now = std::chrono::floor<std::chrono::seconds>(deps_.clock.Now());
    // Negative when the stored time is ahead of the clock; up to 60 s ahead is tolerated. An age
    // of exactly maxAge is still accepted.
    const std::chrono::seconds age = now - read->memory.ConfirmedAt;
    const std::string when = EventTimestamp(read->memory.ConfirmedAt);
    if (age > deps_.maxAge) {
      deps_.console.Print("The memory of alerts in " + file + " was last current at " + when + ", " + minutesText(age) +
                          " ago, longer than " + std::to_string(deps_.maxAge.count()) +
                          " min: not taken over, the alerts in progress are announced as new");
    } else if (age < -std::chrono::seconds(60)) {
      deps_.console.Print("The memory of alerts in " + file + " was last current at " + when +
                          ", ahead of this machine's clock: not taken over, the alerts in progress are announced as new");
    } else {
      deps_.console.Print("Took over " + std::to_string(read->memory.AlertRegionIds.size()) +
                          " remembered alert(s) from " + file + ", last current at " + when);
      // Copied before the move below empties the source; the metric at the end therefore counts
      // ids_.
      ids_ = read->memory.AlertRegionIds;
      current_ = read->memory.ConfirmedAt;
      written_ = read->memory.ConfirmedAt;
      taken = std::move(read->memory.AlertRegionIds);
    }
  }
  deps_.metrics.StateKept(file, ids_.size());
  return taken;
}

void AlertMemoryKeeper::Current(std::chrono::system_clock::time_point when) {
  // Time never runs backwards here: an earlier value is ignored.
  current_ = std::max(current_, std::chrono::floor<std::chrono::seconds>(when));
}

void AlertMemoryKeeper::Apply(const std::vector<std::string>& forgotten, const std::vector<std::string>& remembered) {
  if (!Enabled() || (forgotten.empty() && remembered.empty())) return;
  // Removal comes first, so an id in both lists ends up remembered, at the end of the list.
  for (const std::string& id : forgotten) std::erase(ids_, id);
  for (const std::string& id : remembered) {
    if (std::ranges::find(ids_, id) == ids_.end()) ids_.push_back(id);
  }
  write();
}

void AlertMemoryKeeper::Forget(const std::string& id) { Apply({id}, {}); }

void AlertMemoryKeeper::Remember(const std::string& id) { Apply({}, {id}); }

void AlertMemoryKeeper::Refresh() {
  if (!Enabled()) return;
  // After a failed write, every poll tries again: the memory stored should catch up at once.
  if (failing_ || !lastAttempt_) {
    write();
    return;
  }
  // The period runs from the last attempt, whichever method made it. An unchanged confirmation
  // time needs no write.
  if (deps_.clock.Now() - *lastAttempt_ < refreshPeriod_ || written_ == current_) return;
  write();
}

void AlertMemoryKeeper::AtStop() {
  if (Enabled() && written_ != current_) write();
}

void AlertMemoryKeeper::write() {
  lastAttempt_ = deps_.clock.Now();
  const auto wrote = deps_.store->Write(state::AlertMemory{ids_, current_});
  deps_.metrics.StateWritten(ids_.size(), wrote ? "" : wrote.error().Message());
  if (!wrote && deps_.store->TellsItsOwnFailures()) {
    // The store reports the failure itself, so only the retry flag is set here.
    failing_ = true;
    return;
  }
  if (!wrote) {
    // Said once a spell: the alerts are still polled and texted, only a restart would forget them.
    if (!failing_) {
      failing_ = true;
      const std::string why = "the memory of alerts cannot be written, so a restart may repeat alarms or miss clears: " +
                              wrote.error().Message();
      deps_.console.PrintError(Error(why));
      deps_.notifier.CaptureExceptionAlert(kStateWriteFailure, why);
    }
    return;
  }
  written_ = current_;
  if (failing_) {
    failing_ = false;
    if (!deps_.store->TellsItsOwnFailures()) {
      deps_.console.Print("The memory of alerts is written to " + deps_.store->Name() + " again");
    }
  }
}

}  // namespace kelvaro::server

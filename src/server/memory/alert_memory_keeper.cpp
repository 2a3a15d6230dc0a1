#include "server/memory/alert_memory_keeper.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/time/local_time.h"

namespace kelvaro::server::memory {
namespace {

constexpr std::string_view kStateUnusable = "Kelvaro - State file unusable";
constexpr std::string_view kStateWriteFailure = "Kelvaro - State file write failure";

// Often enough that a start after a stop finds the memory well inside its bound, and no more than
// once a minute.
std::chrono::seconds refreshPeriodFor(std::chrono::minutes maxAge) {
  const auto fifth = std::chrono::duration_cast<std::chrono::seconds>(maxAge) / 5;
  return std::clamp(fifth, std::chrono::seconds(1), std::chrono::seconds(60));
}

std::string minutesText(std::chrono::nanoseconds age) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(age).count()) + " min";
}

}  // namespace

AlertMemoryKeeper::AlertMemoryKeeper(const Deps& deps) : deps_(deps), refreshPeriod_(refreshPeriodFor(deps.maxAge)) {
  if (!Enabled()) return;
  writer_ = std::make_unique<MemoryWriter>(MemoryWriter::Deps{
      *deps_.store, deps_.tasks,
      [this] {
        const std::scoped_lock lock(mutex_);
        return memory_;
      },
      [this](const state::AlertMemory& memory, const Result<void>& result) { written(memory, result); }});
}

std::optional<state::AlertMemory> AlertMemoryKeeper::TakeOver() {
  if (!Enabled()) return std::nullopt;
  // Whatever was still to be written belongs to the memory being replaced.
  writer_->Drop();
  marked_.clear();
  lastAsked_.reset();
  {
    const std::scoped_lock lock(mutex_);
    memory_ = {};
    written_.reset();
  }
  const std::string file = deps_.store->Name();
  auto read = deps_.store->Read();
  std::optional<state::AlertMemory> taken;
  const std::string consequence = ": the alerts in progress are announced as new";
  const std::string refused = ": not taken over, the alerts in progress are announced as new";
  if (!read) {
    if (read.error().Problem == state::ReadProblem::kMissing) {
      deps_.console.PrintError(Error("no memory of alerts in " + file + " yet" + consequence));
    } else {
      const std::string why = read.error().Reason.Message() + consequence + ", and the file is replaced at the next write";
      deps_.console.PrintError(Error(why));
      deps_.notifier.CaptureExceptionAlert(kStateUnusable, why);
    }
  } else {
    const state::AlertMemory& memory = read->memory;
    const std::string when = EventTimestamp(memory.ConfirmedAt);
    const std::string bound = std::to_string(deps_.maxAge.count()) + " min";
    if (read->age) {
      // The store saw the memory written by this machine's own steady clock: the writer's wall
      // clock, which may run ahead or behind, plays no part.
      if (*read->age > deps_.maxAge) {
        deps_.console.Print("The memory of alerts in " + file + " was last written " + minutesText(*read->age) +
                            " ago, longer than " + bound + refused);
      } else {
        taken = std::move(read->memory);
      }
    } else {
      const auto now = std::chrono::floor<std::chrono::seconds>(deps_.clock.Now());
      const std::chrono::seconds age = now - memory.ConfirmedAt;
      if (age > deps_.maxAge) {
        deps_.console.Print("The memory of alerts in " + file + " was last current at " + when + ", " +
                            minutesText(age) + " ago, longer than " + bound + refused);
      } else if (age < -std::chrono::seconds(60)) {
        deps_.console.Print("The memory of alerts in " + file + " was last current at " + when +
                            ", ahead of this machine's clock" + refused);
      } else {
        taken = std::move(read->memory);
      }
    }
    if (taken) {
      std::string line = "Took over " + std::to_string(taken->Alerts.size()) + " remembered alert(s) from " + file +
                         ", last current at " + when;
      if (!taken->Pending.empty()) {
        line += "; " + std::to_string(taken->Pending.size()) +
                " region(s) whose SMS was under way get what their state now calls for";
      }
      deps_.console.Print(line);
      const std::scoped_lock lock(mutex_);
      memory_ = *taken;
      written_ = taken->ConfirmedAt;
    }
  }
  deps_.metrics.StateKept(file, taken ? taken->Alerts.size() : 0);
  return taken;
}

void AlertMemoryKeeper::Current(std::chrono::system_clock::time_point when) {
  // This machine's clock as it is now, also after a step back: never a time remembered from before.
  const std::scoped_lock lock(mutex_);
  memory_.ConfirmedAt = std::chrono::floor<std::chrono::seconds>(when);
}

void AlertMemoryKeeper::WriteAhead(const std::vector<std::string>& forgotten,
                                   const std::vector<state::RegionEntry>& settled,
                                   const std::vector<state::RegionEntry>& sending) {
  marked_.clear();
  if (!Enabled() || (forgotten.empty() && settled.empty() && sending.empty())) return;
  // The types each region's SMS tell, all of them, in the order the regions first come.
  std::vector<state::RegionEntry> marks;
  std::unordered_map<std::string_view, size_t> markOf;
  for (const state::RegionEntry& entry : sending) {
    const region::AlertTypeSet types = entry.Types.value_or(region::AlertTypeSet{});
    if (types.Empty()) continue;
    const auto [at, fresh] = markOf.try_emplace(entry.Id, marks.size());
    if (fresh) {
      marks.push_back({entry.Id, types});
    } else {
      marks[at->second].Types = marks[at->second].Types->Union(types);
    }
  }
  {
    const std::scoped_lock lock(mutex_);
    for (const std::string& id : forgotten) {
      memory_.Alerts.Erase(id);
      memory_.Pending.Erase(id);
    }
    for (const state::RegionEntry& mark : marks) {
      // A mark from before (taken over with the memory) stays until these SMS are handled, now
      // telling the types they tell.
      if (!memory_.Pending.SetTypes(mark.Id, mark.Types)) {
        memory_.Pending.Insert(mark);
        marked_[mark.Id] = *mark.Types;
      }
    }
    for (const state::RegionEntry& entry : settled) {
      if (!entry.Types || entry.Types->Empty()) {
        memory_.Alerts.Erase(entry.Id);
      } else if (!memory_.Alerts.SetTypes(entry.Id, entry.Types)) {
        memory_.Alerts.Insert(entry);
      }
      if (!markOf.contains(entry.Id)) memory_.Pending.Erase(entry.Id);
    }
  }
  const uint64_t change = write();
  if (marks.empty()) return;
  // Past the bound the SMS leave anyway: a late mark costs at most what a crash cost without one.
  (void)writer_->WaitWritten(change, std::chrono::steady_clock::now() + deps_.writeAheadWait);
}

void AlertMemoryKeeper::unmark(const std::string& id, region::AlertTypeSet types) {
  if (const state::RegionEntry* mark = memory_.Pending.Find(id)) {
    // A mark whose types are not known stands for the region as a whole: any of its SMS ends it.
    const region::AlertTypeSet rest = mark->Types ? mark->Types->Minus(types) : region::AlertTypeSet{};
    if (rest.Empty()) {
      memory_.Pending.Erase(id);
    } else {
      memory_.Pending.SetTypes(id, rest);
    }
  }
  if (const auto it = marked_.find(id); it != marked_.end()) {
    it->second = it->second.Minus(types);
    if (it->second.Empty()) marked_.erase(it);
  }
}

void AlertMemoryKeeper::Remember(const std::string& id, region::AlertTypeSet types) {
  if (!Enabled()) return;
  {
    const std::scoped_lock lock(mutex_);
    if (const state::RegionEntry* entry = memory_.Alerts.Find(id)) {
      memory_.Alerts.SetTypes(id, entry->Types.value_or(region::AlertTypeSet{}).Union(types));
    } else {
      memory_.Alerts.Insert({id, types});
    }
    unmark(id, types);
  }
  write();
}

void AlertMemoryKeeper::ForgetTypes(const std::string& id, region::AlertTypeSet types) {
  if (!Enabled()) return;
  {
    const std::scoped_lock lock(mutex_);
    const state::RegionEntry* entry = memory_.Alerts.Find(id);
    if (entry != nullptr && entry->Types) {
      const region::AlertTypeSet rest = entry->Types->Minus(types);
      if (rest.Empty()) {
        memory_.Alerts.Erase(id);
      } else {
        memory_.Alerts.SetTypes(id, rest);
      }
    }
    unmark(id, types);
  }
  write();
}

void AlertMemoryKeeper::Forget(const std::string& id) {
  if (!Enabled()) return;
  marked_.erase(id);
  {
    const std::scoped_lock lock(mutex_);
    memory_.Alerts.Erase(id);
    memory_.Pending.Erase(id);
  }
  write();
}

void AlertMemoryKeeper::DropUnsent() {
  if (!Enabled() || marked_.empty()) return;
  {
    const std::scoped_lock lock(mutex_);
    const auto unsent = std::exchange(marked_, {});
    for (const auto& [id, types] : unsent) unmark(id, types);
  }
  write();
}

void AlertMemoryKeeper::Refresh() {
  if (!Enabled()) return;
  bool failing = false;
  bool unchanged = false;
  {
    const std::scoped_lock lock(mutex_);
    failing = failing_;
    unchanged = written_ == memory_.ConfirmedAt;
  }
  // After a failed write, every poll tries again: the memory stored should catch up at once.
  if (failing || !lastAsked_) {
    write();
    return;
  }
  if (deps_.clock.Now() - *lastAsked_ < refreshPeriod_ || unchanged) return;
  write();
}

void AlertMemoryKeeper::AtStop() {
  if (!Enabled()) return;
  bool due = false;
  {
    const std::scoped_lock lock(mutex_);
    due = failing_ || written_ != memory_.ConfirmedAt;
  }
  if (due) write();
}

bool AlertMemoryKeeper::Flush(std::chrono::steady_clock::time_point deadline) {
  return !Enabled() || writer_->WaitIdle(deadline);
}

uint64_t AlertMemoryKeeper::write() {
  lastAsked_ = deps_.clock.Now();
  return writer_->Changed();
}

void AlertMemoryKeeper::written(const state::AlertMemory& memory, const Result<void>& result) {
  deps_.metrics.StateWritten(memory.Alerts.size(), result ? "" : result.error().Message());
  bool spellBegins = false;
  bool spellEnds = false;
  {
    const std::scoped_lock lock(mutex_);
    if (result) {
      written_ = memory.ConfirmedAt;
      spellEnds = failing_;
      failing_ = false;
    } else {
      spellBegins = !failing_;
      failing_ = true;
    }
  }
  // The pair's coordination tells of its own failures.
  if (deps_.store->TellsItsOwnFailures()) return;
  if (spellBegins) {
    // Said once a spell: the alerts are still polled and texted, only a restart would forget them.
    const std::string why = "the memory of alerts cannot be written, so a restart may repeat alarms or miss clears: " +
                            result.error().Message();
    deps_.console.PrintError(Error(why));
    deps_.notifier.CaptureExceptionAlert(kStateWriteFailure, why);
  }
  if (spellEnds) deps_.console.Print("The memory of alerts is written to " + deps_.store->Name() + " again");
}

}  // namespace kelvaro::server::memory

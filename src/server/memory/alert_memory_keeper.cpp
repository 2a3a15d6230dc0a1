#include "server/memory/alert_memory_keeper.h"

#include <algorithm>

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

void AlertMemoryKeeper::WriteAhead(const std::vector<std::string>& forgotten, const std::vector<std::string>& remembered,
                                   const std::vector<std::string>& sending) {
  marked_.clear();
  if (!Enabled() || (forgotten.empty() && remembered.empty() && sending.empty())) return;
  {
    const std::scoped_lock lock(mutex_);
    for (const std::string& id : forgotten) {
      memory_.Alerts.Erase(id);
      memory_.Pending.Erase(id);
    }
    for (const std::string& id : remembered) {
      memory_.Alerts.Insert(id);
      memory_.Pending.Erase(id);
    }
    // A mark from before (taken over with the memory) stays until this SMS is handled.
    for (const std::string& id : sending) {
      if (memory_.Pending.Insert(id)) marked_.insert(id);
    }
  }
  const uint64_t change = write();
  if (sending.empty()) return;
  // Past the bound the SMS leave anyway: a late mark costs at most what a crash cost without one.
  (void)writer_->WaitWritten(change, std::chrono::steady_clock::now() + deps_.writeAheadWait);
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

void AlertMemoryKeeper::Remember(const std::string& id) {
  if (!Enabled()) return;
  marked_.erase(id);
  {
    const std::scoped_lock lock(mutex_);
    memory_.Alerts.Insert(id);
    memory_.Pending.Erase(id);
  }
  write();
}

void AlertMemoryKeeper::DropUnsent() {
  if (!Enabled() || marked_.empty()) return;
  {
    const std::scoped_lock lock(mutex_);
    for (const std::string& id : marked_) memory_.Pending.Erase(id);
  }
  marked_.clear();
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

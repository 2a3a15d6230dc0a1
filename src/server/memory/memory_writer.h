#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/task.h"
#include "state/alert_memory.h"
#include "state/memory_store.h"

namespace kelvaro::server::memory {

// Writes the memory of alerts to its store on a task of its own, so that no SMS, balance check or
// poll waits for the store (a disk that stalls, an etcd that drops packets). It coalesces: asked to
// write while a write is under way, it writes once more after it, the latest memory, whatever the
// number of changes meanwhile. A failed write is not tried again by itself: the next Changed() tries.
// Thread-safe.
class MemoryWriter {
 public:
  struct Deps {
    state::IAlertMemoryStore& store;
    // Starts the writer's task at the first change; when it cannot, each write is made on the task
    // that asked for it.
    ITaskStarter& tasks;
    // The memory to write now, the latest; called on the writer's task, with no lock of the
    // writer's held.
    std::function<state::AlertMemory()> snapshot;
    // What a write gave, called on the writer's task after each write.
    std::function<void(const state::AlertMemory& memory, const Result<void>& result)> written;
  };

  explicit MemoryWriter(Deps deps);
  // Waits for a write under way to end; what is still to write is dropped.
  ~MemoryWriter();
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;

  // The memory changed (or is to be written again): a write of the latest memory follows. Returns
  // the number of this change, for WaitWritten.
  uint64_t Changed();
  // Waits until a write that began after change `change` has ended, successful or not, or until
  // `deadline`; true when one has.
  bool WaitWritten(uint64_t change, std::chrono::steady_clock::time_point deadline);
  // Waits until every change so far has been written or tried, or until `deadline`.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Forgets the changes not yet written and waits for a write under way to end, so that nothing
  // written afterwards comes from before this call.
  void Drop();

 private:
  void run();
  // Makes one write of the latest memory, for the changes up to `change`.
  void writeOnce(uint64_t change);

  const Deps deps_;

  std::mutex mutex_;
  std::condition_variable wake_;   // a change came, or the writer closes
  std::condition_variable ended_;  // a write ended
  // Guarded by mutex_.
  uint64_t changes_ = 0;   // the number of the last change
  uint64_t done_ = 0;      // the last change a write was made for (or that was dropped)
  bool writing_ = false;   // a write is under way
  bool closing_ = false;
  bool started_ = false;   // the task was asked for (whether or not it could start)
  bool onCaller_ = false;  // no task: writes are made by the caller
  std::thread task_;
};

}  // namespace kelvaro::server::memory

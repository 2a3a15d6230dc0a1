#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli_utils/utils.h"
#include "common/clock.h"
#include "common/task.h"
#include "etcd/client.h"
#include "etcd/election.h"
#include "etcd/pair.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "server/notify/alert_notifier.h"
#include "server/pair/role_machine.h"
#include "settings/settings.h"
#include "state/alert_memory.h"
#include "state/memory_store.h"
#include "storage/storage.h"

namespace kelvaro::server::pair {

// "standby", "leader", "leader without coordination".
inline std::string_view RoleName(Role role) { return etcd::PairRoleName(role); }

// What the coordination task leans on; all must outlive the coordinator.
struct CoordinatorDeps {
  const settings::Settings& settings;
  const storage::Storage& storage;  // the data files whose digest the leader publishes
  const restapi::RestClient& rest;
  cli_utils::Console& console;
  notify::AlertNotifier& notifier;
  metrics::Metrics& metrics;
  IClock& clock;
  ITaskStarter& tasks;
  std::string nodeName;     // this node's name, shown to the other one
  std::string endpointUrl;  // where this node's HTTP endpoint answers, for the other node to ask
  // The calls to etcd; none: an etcd::Election over the settings' endpoints and credentials.
  etcd::IElection* election = nullptr;
};

// One node of a failover pair coordinated through etcd (ETCD_ENDPOINTS): the driver of a RoleMachine.
// A task of its own runs rounds (every 250 ms as a standby, every third of LEADER_LEASE_SECONDS
// while leading): it asks the machine what to do, makes that call to etcd (or to the other node's
// /healthz) and hands the answer back, until the round is over; then it tells what the machine says
// to tell, and publishes the role to the metrics. The alert observer and the health check work only
// while Leading(). The leader keeps the memory of alerts in etcd, written only while it still holds
// the leader key: a write that finds another live leader makes this node a standby at once, so that
// it stops sending. Thread-safe.
class Coordinator {
 public:
  explicit Coordinator(const CoordinatorDeps& deps);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts the coordination task.
  [[nodiscard]] Result<void> Start();
  // At a stop: ends the task and, as a leader, revokes the lease, so that the other node takes over
  // at once.
  void Resign();

  Role CurrentRole() const;
  bool Leading() const { return CurrentRole() != Role::kStandby; }
  // Waits at most `wait` until this node leads; then the number of its leadership, which changes
  // whenever it begins to lead anew (not when a leader regains etcd, nor when it wins the key again
  // with no other leader between), so that the observer knows to take the memory over again.
  std::optional<uint64_t> AwaitLeading(std::chrono::nanoseconds wait, std::stop_token stop);

  // The memory of alerts as the leader last wrote it, read from etcd (or, while etcd cannot be
  // reached, the copy this node last read), with its age by this machine's steady clock: how long
  // ago this node saw the memory key written; none when it never saw it change (it read it first
  // after its start), and the memory's own time is then all there is to judge it by.
  std::expected<state::StoredMemory, state::ReadFailure> ReadMemory();
  // Writes the memory while this node holds the leader key. A write that finds another live leader
  // ends this node's leadership at once; one that finds no leader, or cannot reach etcd, leaves it
  // sending.
  [[nodiscard]] Result<void> WriteMemory(const state::AlertMemory& memory);
  // An SMS to `recipients` phones handled while leading without coordination: the other node may
  // have texted them too.
  void CountUncoordinated(size_t recipients);
  // "etcd key /kelvaro/<cluster>/memory".
  std::string MemoryName() const;

  // One round of the coordination task, for tests that drive it without the task.
  void Round();

 private:
  // A key's value as last read, with the mod revision it was read at.
  struct Copy {
    int64_t revision = 0;
    std::string value;
  };

  void run(std::stop_token stop);
  // Hands `event` to the machine and tells what it says; the next call.
  Call feed(const Event& event);
  Event perform(Call call);
  Event renew();
  Event look();
  Event campaign();
  Event askLeader();
  // The memory key's revision as a look or a write saw it, at `observed` (for a write: just before it).
  void memorySeen(int64_t revision, SteadyTime observed, SteadyTime changedAfter);
  std::optional<std::chrono::nanoseconds> memoryAge(int64_t revision) const;
  // A guarded write of `value` at `key`; a refusal is handed to the machine.
  Result<void> guardedPut(const std::string& key, std::string value, std::optional<int64_t>& revision);
  // A memory write failed (none: one succeeded).
  void writeFailed(const std::optional<Failure>& failure);
  Holder holderOf(const etcd::LeaderHolder& holder) const;
  // Tells the metrics the role, the leader and the reasons; call under mutex_.
  void publishLocked();
  void checkDigest(const std::optional<std::string>& published);
  // This node's storage::DataDigest, read again only when a data file changed.
  std::string dataDigest();
  template <class T>
  etcd::EtcdResult<T> counted(etcd::EtcdResult<T> result);
  static SteadyTime now() { return std::chrono::steady_clock::now(); }

  const CoordinatorDeps deps_;
  const std::chrono::seconds lease_;
  std::unique_ptr<etcd::Client> client_;      // none when the deps give the election
  std::unique_ptr<etcd::Election> ownElection_;
  etcd::IElection& election_;
  const etcd::PairKeys& keys_;
  const std::string value_;  // the leader key's value: this node's name and endpoint

  mutable std::mutex mutex_;
  std::condition_variable_any roleChanged_;
  // Guarded by mutex_.
  RoleMachine machine_;
  uint64_t wakes_ = 0;                     // changes of role or leadership made outside the task
  std::optional<Copy> memoryCopy_;        // the memory as last read from etcd, or written
  std::optional<int64_t> memoryRevision_;  // the memory key's mod revision as last seen
  std::optional<SteadyTime> memoryChangedAfter_;  // it last changed after this; none: not seen changing
  SteadyTime memoryObserved_{};           // when the revision was last seen
  std::optional<std::string> writeError_;  // in a spell of failed memory writes: the first error
  bool writeErrorTold_ = false;            // the spell was told to the operators
  std::optional<std::string> digestDiffers_;  // why this node's data files differ from the leader's

  // The coordination task's alone.
  std::optional<Copy> leaderCopy_;  // the leader key's value
  std::optional<Copy> digestCopy_;  // the published digest
  std::string publishedDigest_;     // the term and digest this node last published as leader
  std::string digestStamp_;         // the data files' inode, size and time when digest_ was read
  std::string digest_;

  std::stop_source stop_;
  std::thread task_;
};

// The memory of alerts of a pair, kept in etcd by the coordinator, which tells of its failures.
class MemoryStore final : public state::IAlertMemoryStore {
 public:
  explicit MemoryStore(Coordinator& coordinator) : coordinator_(coordinator) {}
  std::string Name() const override { return coordinator_.MemoryName(); }
  std::expected<state::StoredMemory, state::ReadFailure> Read() override { return coordinator_.ReadMemory(); }
  Result<void> Write(const state::AlertMemory& memory) override { return coordinator_.WriteMemory(memory); }
  bool TellsItsOwnFailures() const override { return true; }

 private:
  Coordinator& coordinator_;
};

}  // namespace kelvaro::server::pair

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cli_utils/utils.h"
#include "common/clock.h"
#include "common/task.h"
#include "etcd/client.h"
#include "etcd/election.h"
#include "metrics/metrics.h"
#include "restapi/utils.h"
#include "server/alert_memory_keeper.h"
#include "server/notify/alert_notifier.h"
#include "settings/settings.h"
#include "state/alert_memory.h"
#include "state/memory_store.h"
#include "storage/storage.h"

namespace kelvaro::server::pair {

// What this node of a pair does now.
enum class Role {
  kStandby,        // another node leads, or none is known yet: this one waits
  kLeader,         // this node holds the leader key: it polls and sends
  kUncoordinated,  // this node polls and sends without etcd: "leader without coordination"
};

std::string_view RoleName(Role role);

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
};

// One node of a failover pair coordinated through etcd (ETCD_ENDPOINTS). A task of its own
// campaigns for the leader key under a lease of LEADER_LEASE_SECONDS and keeps the lease alive; the
// alert observer and the health check work only while Leading(). The leader keeps the memory of
// alerts in etcd, written only while it still holds the leader key: a write that finds another
// leader makes this node a standby at once, so that it stops sending. When a leader cannot reach
// etcd it goes on as a leader without coordination (the alarms must never depend on etcd); when a
// standby cannot reach etcd it asks the leader's own endpoint, and takes over without coordination
// only when the leader has not answered for a lease length. Thread-safe.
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
  // whenever it begins to lead anew (not when a leader regains etcd), so that the observer knows to
  // take the memory over again.
  std::optional<uint64_t> AwaitLeading(std::chrono::nanoseconds wait, std::stop_token stop);

  // The memory of alerts as the leader last wrote it: read from etcd, or, while etcd cannot be
  // reached, the copy this node last read as a standby.
  std::expected<state::AlertMemory, state::ReadFailure> ReadMemory();
  // Writes the memory while this node holds the leader key. A write that finds another leader ends
  // this node's leadership at once; one that cannot reach etcd leaves it leading without
  // coordination.
  [[nodiscard]] Result<void> WriteMemory(const state::AlertMemory& memory);
  // An SMS to `recipients` phones handled while leading without coordination: the other node may
  // have texted them too.
  void CountUncoordinated(size_t recipients);
  // "etcd key /kelvaro/<cluster>/memory".
  std::string MemoryName() const;

 private:
  struct Seen;
  void run(std::stop_token stop);
  void standbyStep();
  void leaderStep();
  void uncoordinatedStep();
  void become(Role role, const std::string& why);
  void lost(const etcd::EtcdError& error);
  void regained();
  void leaderNow(const std::string& name);
  // Tells the metrics the role, the leader and the reasons; call under mutex_.
  void publishLocked();
  bool leaderAnswers();
  void checkDigest(const std::optional<std::string>& published);
  // This node's storage::DataDigest, read again only when a data file changed.
  std::string dataDigest();
  template <class T>
  etcd::EtcdResult<T> counted(etcd::EtcdResult<T> result);

  const CoordinatorDeps deps_;
  const std::chrono::seconds lease_;
  etcd::Client client_;
  etcd::Election election_;
  const std::string value_;  // the leader key's value: this node's name and endpoint

  mutable std::mutex mutex_;
  std::condition_variable_any roleChanged_;
  // Guarded by mutex_.
  Role role_ = Role::kStandby;
  uint64_t leadership_ = 0;
  std::optional<etcd::Term> term_;            // the leadership won through etcd, while it may last
  std::optional<std::string> memoryCopy_;     // the memory as last read from etcd
  std::string leaderEndpoint_;                // the other node's endpoint, when it leads
  std::optional<std::string> lostWhy_;        // in a spell of failed etcd requests: the first error
  std::string leaderName_;                    // the node that leads, when known
  std::chrono::steady_clock::time_point leaderHeard_;  // the last sign of life of the leader
  std::optional<std::string> digestDiffers_;  // why this node's data files differ from the leader's

  // The coordination task's alone: the term and digest this node last published as leader.
  std::string publishedDigest_;
  std::string digestStamp_;  // the data files' inode, size and time when digest_ was read
  std::string digest_;

  std::stop_source stop_;
  std::thread task_;
};

// The memory of alerts of a pair, kept in etcd by the coordinator, which tells of its failures.
class MemoryStore final : public state::IAlertMemoryStore {
 public:
  explicit MemoryStore(Coordinator& coordinator) : coordinator_(coordinator) {}
  std::string Name() const override { return coordinator_.MemoryName(); }
  std::expected<state::StoredMemory, state::ReadFailure> Read() override {
    auto read = coordinator_.ReadMemory();
    if (!read) return std::unexpected(std::move(read.error()));
    return state::StoredMemory{std::move(*read), std::nullopt};
  }
  Result<void> Write(const state::AlertMemory& memory) override { return coordinator_.WriteMemory(memory); }
  bool TellsItsOwnFailures() const override { return true; }

 private:
  Coordinator& coordinator_;
};

}  // namespace kelvaro::server::pair

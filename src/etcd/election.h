#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/client.h"
#include "etcd/pair.h"
#include "etcd/types.h"

namespace kelvaro::etcd {

// Who holds the leader key: its value (the holder's node and endpoint, see LeaderValue), when the key
// was made and under which lease (0: none, as for a key written by hand).
struct LeaderHolder {
  std::string value;
  int64_t createRevision = 0;
  int64_t lease = 0;

  friend bool operator==(const LeaderHolder&, const LeaderHolder&) = default;
};

// One won leadership: the lease that keeps the leader key and the key's create revision, which
// tells this leadership apart from any later one, even of the same node.
struct Term {
  int64_t lease = 0;
  int64_t createRevision = 0;
  std::chrono::seconds ttl{0};  // as etcd granted it

  friend bool operator==(const Term&, const Term&) = default;
};

// Whether the leader key is still the one `term` made: the same create revision, under the same
// lease (a put by hand keeps the create revision but takes the key off the lease).
bool HeldBy(const LeaderHolder& holder, const Term& term);

struct CampaignResult {
  bool won = false;
  std::optional<Term> term;  // when won
  // The holder of the leader key: this node when won, the other one when lost.
  LeaderHolder holder;
  // The memory key's mod revision as the campaign found it; 0 when there is none.
  int64_t memoryRevision = 0;
};

// The pair's keys as one read saw them, without their values: each key's revisions and lease.
struct PairView {
  std::optional<KeyValue> leader;
  std::optional<KeyValue> memory;
  std::optional<KeyValue> digest;
};

// What a guarded write did: written at `revision`, or refused because the leader key is not the
// term's, with its holder then (none when no node holds it).
struct GuardedWriteResult {
  std::optional<int64_t> revision;
  std::optional<LeaderHolder> holder;
};

// The calls a node of a pair makes to etcd, behind an interface so that the coordination can be
// tested without etcd. The real one is Election.
class IElection {
 public:
  virtual ~IElection() = default;

  virtual const PairKeys& Keys() const = 0;
  // Grants a lease of `ttl` and makes the leader key with `value` under that lease, in one
  // transaction and only when the key is absent; lost, the holder is given.
  [[nodiscard]] virtual EtcdResult<CampaignResult> Campaign(std::string_view value, std::chrono::seconds ttl) = 0;
  // Renews the term's lease once and gives its new time to live; kNotLeader when the lease is gone.
  [[nodiscard]] virtual EtcdResult<std::chrono::seconds> KeepAlive(const Term& term) = 0;
  // Ends the term: revokes its lease, which deletes the leader key at once. A lease gone already is
  // no error.
  [[nodiscard]] virtual EtcdResult<void> Resign(const Term& term) = 0;
  // The pair's keys, without their values: one small read, whatever the memory's size.
  [[nodiscard]] virtual EtcdResult<PairView> Look() = 0;
  // One key with its value; none when it does not exist.
  [[nodiscard]] virtual EtcdResult<std::optional<KeyValue>> Read(const std::string& key) = 0;
  // Whether lease `lease` lives (has time left), as etcd says.
  [[nodiscard]] virtual EtcdResult<bool> LeaseAlive(int64_t lease) = 0;
  // Who held the leader key at store revision `revision` (none: nobody); kCompacted once etcd has
  // let that revision's history go.
  [[nodiscard]] virtual EtcdResult<std::optional<LeaderHolder>> LeaderAt(int64_t revision) = 0;
  // Puts `value` at `key` in one transaction that runs only while the leader key is still the one of
  // `term` (HeldBy).
  [[nodiscard]] virtual EtcdResult<GuardedWriteResult> GuardedPut(const Term& term, const std::string& key,
                                                                 std::string value) = 0;
};

// The election of one leader among the nodes of a cluster, through the key
// "/kelvaro/<cluster>/leader", which exists while its holder's lease lives. Every call is one or
// two requests of the Client, with no background task: keeping the lease alive in time is the
// caller's part. Failures are the Client's, and kNotLeader when our leadership is over. Safe to use
// from several tasks at once.
class Election final : public IElection {
 public:
  // `client` must outlive the election.
  Election(Client& client, std::string_view cluster);

  const PairKeys& Keys() const override { return keys_; }
  // "/kelvaro/<cluster>/<name>": the keys of the cluster.
  std::string Key(std::string_view name) const { return keys_.Key(name); }
  const std::string& LeaderKey() const { return keys_.leader; }

  // A campaign whose earlier reply was lost and that finds its own lease on the key has won. Lost:
  // the lease is let go.
  [[nodiscard]] EtcdResult<CampaignResult> Campaign(std::string_view value, std::chrono::seconds ttl) override;
  [[nodiscard]] EtcdResult<std::chrono::seconds> KeepAlive(const Term& term) override;
  [[nodiscard]] EtcdResult<void> Resign(const Term& term) override;
  [[nodiscard]] EtcdResult<PairView> Look() override;
  [[nodiscard]] EtcdResult<std::optional<KeyValue>> Read(const std::string& key) override;
  [[nodiscard]] EtcdResult<bool> LeaseAlive(int64_t lease) override;
  [[nodiscard]] EtcdResult<std::optional<LeaderHolder>> LeaderAt(int64_t revision) override;
  [[nodiscard]] EtcdResult<GuardedWriteResult> GuardedPut(const Term& term, const std::string& key,
                                                         std::string value) override;

  // Who holds the leader key now; none when nobody does.
  [[nodiscard]] EtcdResult<std::optional<LeaderHolder>> Leader();

 private:
  Client& client_;
  const PairKeys keys_;
};

}  // namespace kelvaro::etcd

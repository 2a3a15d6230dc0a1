#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/client.h"
#include "etcd/types.h"

namespace kelvaro::etcd {

// Who holds the leader key: its value (the holder's node name) and when the key was made.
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
};

struct CampaignResult {
  bool won = false;
  std::optional<Term> term;  // when won
  // The holder of the leader key: this node when won, the other one when lost.
  LeaderHolder holder;
};

// The election of one leader among the nodes of a cluster, through the key
// "/kelvaro/<cluster>/leader", which exists while its holder's lease lives. Every call is one or
// two requests of the Client, with no background task: keeping the lease alive in time is the
// caller's part. Failures are the Client's, and kNotLeader when our leadership is over. Safe to use
// from several tasks at once.
class Election {
 public:
  // `client` must outlive the election.
  Election(Client& client, std::string_view cluster);

  // "/kelvaro/<cluster>/<name>": the keys of the cluster.
  std::string Key(std::string_view name) const;
  const std::string& LeaderKey() const { return leaderKey_; }

  // Grants a lease of `ttl` and makes the leader key with `nodeName` as its value under that lease,
  // in one transaction and only when the key is absent. Lost: the lease is let go and the holder is
  // given. A campaign whose earlier reply was lost and that finds its own lease on the key has won.
  [[nodiscard]] EtcdResult<CampaignResult> Campaign(std::string_view nodeName, std::chrono::seconds ttl);

  // Renews the term's lease once and gives its new time to live; kNotLeader when the lease is gone.
  [[nodiscard]] EtcdResult<std::chrono::seconds> KeepAlive(const Term& term);

  // Ends the term: revokes its lease, which deletes the leader key at once, so that another node
  // can win without waiting for the lease to run out. A lease gone already is no error.
  [[nodiscard]] EtcdResult<void> Resign(const Term& term);

  // Who holds the leader key now; none when nobody does.
  [[nodiscard]] EtcdResult<std::optional<LeaderHolder>> Leader();

  // Writes `operations` in one transaction that runs only while the leader key is still the one of
  // `term`; gives the revision of the write. kNotLeader, naming the holder if any, when it is not.
  [[nodiscard]] EtcdResult<int64_t> GuardedWrite(const Term& term, std::vector<Operation> operations);
  // GuardedWrite of one put of `value` at Key(name).
  [[nodiscard]] EtcdResult<int64_t> GuardedPut(const Term& term, std::string_view name, std::string value);

 private:
  Client& client_;
  const std::string prefix_;
  const std::string leaderKey_;
};

}  // namespace kelvaro::etcd

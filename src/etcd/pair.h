#pragma once

// What the nodes of a failover pair, `check` and `status` agree on: the pair's keys in etcd, the
// leader key's value, and the names of a node's roles. One place, so that no two of them spell a
// fact differently.

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::etcd {

// The keys of the pair named `cluster` (CLUSTER_NAME), all under "/kelvaro/<cluster>/".
struct PairKeys {
  explicit PairKeys(std::string_view cluster);

  // "/kelvaro/<cluster>/<name>".
  std::string Key(std::string_view name) const;

  std::string prefix;  // "/kelvaro/<cluster>/"
  std::string leader;  // held under the leader's lease while it leads
  std::string memory;  // the memory of alerts, written by the leader
  std::string digest;  // the leader's digest of its data files
};

// The leader key's value: who leads, and where its HTTP endpoint answers, so that the other node
// can ask its /healthz.
struct LeaderValue {
  std::string node;
  std::string endpoint;  // "http://host:port"; empty when the value names none

  friend bool operator==(const LeaderValue&, const LeaderValue&) = default;
};

// {"node":"...","endpoint":"..."}.
std::string EncodeLeaderValue(const LeaderValue& value);
// The node and endpoint of a leader key's value. A value that is not ours (written by hand, say) is
// the node's name as it is, with no endpoint.
LeaderValue DecodeLeaderValue(std::string_view value);

// What a node of a pair does now.
enum class PairRole {
  kStandby,        // another node leads, or none is confirmed yet: this one polls and sends nothing
  kLeader,         // this node holds the leader key: it polls and sends
  kUncoordinated,  // this node polls and sends without the leader key: "leader without coordination"
};

// "standby", "leader", "leader without coordination": as /healthz, the metrics and the lines show it.
std::string_view PairRoleName(PairRole role);
// The role of a name PairRoleName gives; none for any other text.
std::optional<PairRole> PairRoleNamed(std::string_view name);

}  // namespace kelvaro::etcd

/*
 * Builds the etcd key names of a pair and converts the leader key's value and the node roles to
 * text and back, where unreadable leader text still yields a result but an unknown role name
 * yields none.
 */
#include "etcd/pair.h"

#include "common/json.h"

namespace kelvaro::etcd {

// Key() reads prefix, so prefix must stay declared before the other members in the struct: members
// are initialized in declaration order.
PairKeys::PairKeys(std::string_view cluster)
    : prefix("/kelvaro/" + std::string(cluster) + "/"), leader(Key("leader")), memory(Key("memory")),
      digest(Key("digest")) {}

std::string PairKeys::Key(std::string_view name) const { return prefix + std::string(name); }

std::string EncodeLeaderValue(const LeaderValue& value) {
  return json::Encode(json::OrderedJson{{"node", value.node}, {"endpoint", value.endpoint}});
}

LeaderValue DecodeLeaderValue(std::string_view value) {
  // Whatever the key holds, what is shown of it stays short.
  constexpr size_t kLongest = 256;
  LeaderValue out{std::string(value.substr(0, kLongest)), ""};
  // Values over 4096 bytes (16 * 256) or nested deeper than 4 levels are not parsed; their first
  // 256 bytes stand as the node.
  if (value.size() > 16 * kLongest || json::NestingDepth(value) > 4) return out;
  const auto parsed = json::Parse(value);
  if (!parsed || !parsed->is_object()) return out;
  (void)json::ReadString(*parsed, "node", out.node);
  (void)json::ReadString(*parsed, "endpoint", out.endpoint);
  if (out.node.size() > kLongest) out.node.resize(kLongest);
  return out;
}

std::string_view PairRoleName(PairRole role) {
  switch (role) {
    case PairRole::kStandby: return "standby";
    case PairRole::kLeader: return "leader";
    case PairRole::kUncoordinated: return "leader without coordination";
  }
  return "";
}

std::optional<PairRole> PairRoleNamed(std::string_view name) {
  // A new role must be added to this list too, or its name is not recognized.
  for (const PairRole role : {PairRole::kStandby, PairRole::kLeader, PairRole::kUncoordinated}) {
    if (PairRoleName(role) == name) return role;
  }
  return std::nullopt;
}

}  // namespace kelvaro::etcd

#include "etcd/election.h"

#include <utility>
#include <variant>

namespace kelvaro::etcd {
namespace {

// The key `key` in a range's reply, if it holds it.
std::optional<KeyValue> keyIn(RangeResult range, const std::string& key) {
  for (KeyValue& kv : range.kvs) {
    if (kv.key == key) return std::move(kv);
  }
  return std::nullopt;
}

// The key `key` within a transaction's range responses, if one of them holds it.
std::optional<KeyValue> keyIn(const std::vector<OperationResult>& responses, const std::string& key) {
  for (const OperationResult& response : responses) {
    const auto* range = std::get_if<RangeResult>(&response);
    if (range == nullptr) continue;
    for (const KeyValue& kv : range->kvs) {
      if (kv.key == key) return kv;
    }
  }
  return std::nullopt;
}

std::optional<LeaderHolder> holderOf(const std::optional<KeyValue>& kv) {
  if (!kv) return std::nullopt;
  return LeaderHolder{kv->value, kv->createRevision, kv->lease};
}

RangeRequest keysOnly(RangeRequest request) {
  request.keysOnly = true;
  return request;
}

}  // namespace

bool HeldBy(const LeaderHolder& holder, const Term& term) {
  return holder.createRevision == term.createRevision && holder.lease == term.lease;
}

Election::Election(Client& client, std::string_view cluster) : client_(client), keys_(cluster) {}

EtcdResult<CampaignResult> Election::Campaign(std::string_view value, std::chrono::seconds ttl) {
  const auto lease = client_.LeaseGrant(ttl);
  if (!lease) return std::unexpected(lease.error());
  TxnRequest txn;
  txn.compares.push_back(Compare::CreateRevision(keys_.leader, Compare::Relation::kEqual, 0));
  // Either way the memory's revision comes back, read in the same transaction: whether another
  // leader wrote it before this campaign is then beyond doubt.
  txn.success.emplace_back(PutRequest{.key = keys_.leader, .value = std::string(value), .lease = lease->id});
  txn.success.emplace_back(keysOnly(OneKey(keys_.memory)));
  txn.failure.emplace_back(OneKey(keys_.leader));
  txn.failure.emplace_back(keysOnly(OneKey(keys_.memory)));
  const auto result = client_.Txn(txn);
  if (!result) {
    // The lease would run out by itself; revoking it spares the wait when the txn did not apply.
    (void)client_.LeaseRevoke(lease->id);
    return std::unexpected(result.error());
  }
  CampaignResult out;
  if (const auto memory = keyIn(result->responses, keys_.memory)) out.memoryRevision = memory->modRevision;
  if (result->succeeded) {
    out.won = true;
    out.term = Term{lease->id, result->header.revision, lease->ttl};
    out.holder = LeaderHolder{std::string(value), result->header.revision, lease->id};
    return out;
  }
  const std::optional<LeaderHolder> holder = holderOf(keyIn(result->responses, keys_.leader));
  // The compare failed, so the key was there when the same txn read it: an empty read is etcd's fault.
  if (!holder) return FailWith(ErrorKind::kMalformed, "etcd reply: a failed campaign shows no leader key");
  if (holder->lease == lease->id) {
    out.won = true;
    out.term = Term{lease->id, holder->createRevision, lease->ttl};
    out.holder = *holder;
    return out;
  }
  (void)client_.LeaseRevoke(lease->id);
  out.holder = *holder;
  return out;
}

EtcdResult<std::chrono::seconds> Election::KeepAlive(const Term& term) {
  const auto renewed = client_.LeaseKeepAliveOnce(term.lease);
  if (!renewed) {
    if (renewed.error().Kind() == ErrorKind::kLeaseNotFound) {
      return FailWith(ErrorKind::kNotLeader, "not leader any more: " + renewed.error().Message());
    }
    return std::unexpected(renewed.error());
  }
  if (renewed->ttl <= std::chrono::seconds(0)) {
    return FailWith(ErrorKind::kNotLeader, "not leader any more: the leader lease expired");
  }
  return renewed->ttl;
}

EtcdResult<void> Election::Resign(const Term& term) {
  const auto revoked = client_.LeaseRevoke(term.lease);
  if (!revoked && revoked.error().Kind() != ErrorKind::kLeaseNotFound) return std::unexpected(revoked.error());
  return {};
}

EtcdResult<PairView> Election::Look() {
  const auto range = client_.Range(keysOnly(WithPrefix(keys_.prefix)));
  if (!range) return std::unexpected(range.error());
  PairView out;
  for (const KeyValue& kv : range->kvs) {
    if (kv.key == keys_.leader) out.leader = kv;
    if (kv.key == keys_.memory) out.memory = kv;
    if (kv.key == keys_.digest) out.digest = kv;
  }
  return out;
}

EtcdResult<std::optional<KeyValue>> Election::Read(const std::string& key) {
  auto range = client_.Range(OneKey(key));
  if (!range) return std::unexpected(range.error());
  return keyIn(std::move(*range), key);
}

EtcdResult<bool> Election::LeaseAlive(int64_t lease) {
  const auto left = client_.LeaseTimeToLive(lease);
  if (!left) return std::unexpected(left.error());
  // 0 is a lease in its last second that nobody renewed, or one already past its end.
  return left->ttl > std::chrono::seconds(0);
}

EtcdResult<std::optional<LeaderHolder>> Election::LeaderAt(int64_t revision) {
  RangeRequest request = OneKey(keys_.leader);
  request.revision = revision;
  auto range = client_.Range(request);
  if (!range) return std::unexpected(range.error());
  return holderOf(keyIn(std::move(*range), keys_.leader));
}

EtcdResult<std::optional<LeaderHolder>> Election::Leader() {
  auto range = client_.Range(OneKey(keys_.leader));
  if (!range) return std::unexpected(range.error());
  return holderOf(keyIn(std::move(*range), keys_.leader));
}

EtcdResult<GuardedWriteResult> Election::GuardedPut(const Term& term, const std::string& key, std::string value) {
  TxnRequest txn;
  txn.compares.push_back(Compare::CreateRevision(keys_.leader, Compare::Relation::kEqual, term.createRevision));
  txn.compares.push_back(Compare::Lease(keys_.leader, Compare::Relation::kEqual, term.lease));
  txn.success.emplace_back(PutRequest{.key = key, .value = std::move(value)});
  txn.failure.emplace_back(OneKey(keys_.leader));
  const auto result = client_.Txn(txn);
  if (!result) return std::unexpected(result.error());
  if (result->succeeded) return GuardedWriteResult{result->header.revision, std::nullopt};
  const std::optional<LeaderHolder> holder = holderOf(keyIn(result->responses, keys_.leader));
  // Refused though the key is the term's: the reply contradicts itself.
  if (holder && HeldBy(*holder, term)) {
    return FailWith(ErrorKind::kMalformed, "etcd reply: a guarded write was refused though the leader key is this term's");
  }
  return GuardedWriteResult{std::nullopt, holder};
}

}  // namespace kelvaro::etcd

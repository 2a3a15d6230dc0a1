#include "etcd/election.h"

#include <utility>
#include <variant>

namespace kelvaro::etcd {
namespace {

// The first key of a range reply within a transaction's responses, if any.
std::optional<LeaderHolder> holderIn(const std::vector<OperationResult>& responses) {
  for (const OperationResult& response : responses) {
    if (const auto* range = std::get_if<RangeResult>(&response); range != nullptr && !range->kvs.empty()) {
      const KeyValue& kv = range->kvs.front();
      return LeaderHolder{kv.value, kv.createRevision, kv.lease};
    }
  }
  return std::nullopt;
}

}  // namespace

Election::Election(Client& client, std::string_view cluster)
    : client_(client), prefix_("/kelvaro/" + std::string(cluster) + "/"), leaderKey_(prefix_ + "leader") {}

std::string Election::Key(std::string_view name) const { return prefix_ + std::string(name); }

EtcdResult<CampaignResult> Election::Campaign(std::string_view nodeName, std::chrono::seconds ttl) {
  const auto lease = client_.LeaseGrant(ttl);
  if (!lease) return std::unexpected(lease.error());
  TxnRequest txn;
  txn.compares.push_back(Compare::CreateRevision(leaderKey_, Compare::Relation::kEqual, 0));
  txn.success.emplace_back(PutRequest{.key = leaderKey_, .value = std::string(nodeName), .lease = lease->id});
  txn.failure.emplace_back(OneKey(leaderKey_));
  const auto result = client_.Txn(txn);
  if (!result) {
    // The lease would run out by itself; revoking it spares the wait when the txn did not apply.
    (void)client_.LeaseRevoke(lease->id);
    return std::unexpected(result.error());
  }
  CampaignResult out;
  const Term term{lease->id, result->header.revision, lease->ttl};
  if (result->succeeded) {
    out.won = true;
    out.term = term;
    out.holder = LeaderHolder{std::string(nodeName), result->header.revision, lease->id};
    return out;
  }
  const std::optional<LeaderHolder> holder = holderIn(result->responses);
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

EtcdResult<std::optional<LeaderHolder>> Election::Leader() {
  const auto range = client_.Range(OneKey(leaderKey_));
  if (!range) return std::unexpected(range.error());
  if (range->kvs.empty()) return std::optional<LeaderHolder>();
  const KeyValue& kv = range->kvs.front();
  return std::optional<LeaderHolder>(LeaderHolder{kv.value, kv.createRevision, kv.lease});
}

EtcdResult<int64_t> Election::GuardedWrite(const Term& term, std::vector<Operation> operations) {
  TxnRequest txn;
  txn.compares.push_back(Compare::CreateRevision(leaderKey_, Compare::Relation::kEqual, term.createRevision));
  txn.success = std::move(operations);
  txn.failure.emplace_back(OneKey(leaderKey_));
  const auto result = client_.Txn(txn);
  if (!result) return std::unexpected(result.error());
  if (result->succeeded) return result->header.revision;
  const std::optional<LeaderHolder> holder = holderIn(result->responses);
  return FailWith(ErrorKind::kNotLeader,
                  holder ? "not leader any more: \"" + holder->value + "\" holds the leader key"
                         : std::string("not leader any more: nobody holds the leader key"));
}

EtcdResult<int64_t> Election::GuardedPut(const Term& term, std::string_view name, std::string value) {
  return GuardedWrite(term, {PutRequest{.key = Key(name), .value = std::move(value)}});
}

}  // namespace kelvaro::etcd

/*
 * Plays etcd's part for one pair of nodes from maps in memory, with no clock and no lock. Every
 * write goes through put, the one place that moves revision_, which also notes in writers_ who led
 * at that moment. Tests call grant, put and erase between the interface's calls to act as another
 * node.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "etcd/election.h"
#include "etcd/pair.h"

namespace kelvaro::test {

// etcd's keys and leases in memory, with the reads of each key's value counted.
class FakeElection final : public etcd::IElection {
 public:
  const etcd::PairKeys& Keys() const override { return keys_; }

  etcd::EtcdResult<etcd::CampaignResult> Campaign(std::string_view value, std::chrono::seconds ttl) override {
    etcd::CampaignResult out;
    out.memoryRevision = revisionOf(keys_.memory);
    if (const auto held = find(keys_.leader)) {
      out.holder = {held->value, held->createRevision, held->lease};
      return out;
    }
    // On a fresh object the lease is 101 and put moves revision_ from 1 to 2, giving the term
    // {101, 2, ttl}. The term must be built after put, since it carries the leader key's create
    // revision.
    const int64_t lease = ++lastLease_;
    alive_[lease] = true;
    put(keys_.leader, std::string(value), lease);
    out.won = true;
    out.term = etcd::Term{lease, revision_, ttl};
    out.holder = {std::string(value), revision_, lease};
    return out;
  }
  etcd::EtcdResult<std::chrono::seconds> KeepAlive(const etcd::Term& term) override {
    // A lease ends only through Resign, not by time, and an unknown one counts as dead. After
    // erase of the leader key this still succeeds, while GuardedPut refuses.
    if (!alive_[term.lease]) return etcd::FailWith(etcd::ErrorKind::kNotLeader, "not leader any more");
    return term.ttl;
  }
  etcd::EtcdResult<void> Resign(const etcd::Term& term) override {
    alive_[term.lease] = false;
    // Only a key still under this term's lease goes, so a late Resign leaves a successor's key in
    // place.
    if (const auto held = find(keys_.leader); held && held->lease == term.lease) kvs_.erase(keys_.leader);
    return {};
  }
  etcd::EtcdResult<etcd::PairView> Look() override {
    etcd::PairView view;
    // Entries are copied, so clearing the value leaves the stored one intact; the view shows
    // revisions and leases and counts no read.
    for (auto [key, kv] : kvs_) {
      kv.value.clear();
      if (key == keys_.leader) view.leader = kv;
      if (key == keys_.memory) view.memory = kv;
      if (key == keys_.digest) view.digest = kv;
    }
    return view;
  }
  etcd::EtcdResult<std::optional<etcd::KeyValue>> Read(const std::string& key) override {
    ++reads[key];
    return find(key);
  }
  etcd::EtcdResult<bool> LeaseAlive(int64_t lease) override { return alive_[lease]; }
  etcd::EtcdResult<std::optional<etcd::LeaderHolder>> LeaderAt(int64_t revision) override {
    const auto at = writers_.find(revision);
    if (at == writers_.end()) return etcd::FailWith(etcd::ErrorKind::kCompacted, "compacted");
    return at->second;
  }
  etcd::EtcdResult<etcd::GuardedWriteResult> GuardedPut(const etcd::Term& term, const std::string& key,
                                                       std::string value) override {
    const auto held = find(keys_.leader);
    std::optional<etcd::LeaderHolder> holder;
    if (held) holder = etcd::LeaderHolder{held->value, held->createRevision, held->lease};
    // A refusal writes nothing and tells who holds the leader key now, or nullopt when nobody
    // does.
    if (!holder || !etcd::HeldBy(*holder, term)) return etcd::GuardedWriteResult{std::nullopt, holder};
    put(key, std::move(value));
    return etcd::GuardedWriteResult{revision_, std::nullopt};
  }

  // What another node or an operator does.
  int64_t grant() {
    alive_[++lastLease_] = true;
    return lastLease_;
  }
  void put(const std::string& key, std::string value, int64_t lease = 0) {
    ++revision_;
    // Looked up before the write: LeaderAt later gives this holder for the new revision.
    const auto held = find(keys_.leader);
    writers_[revision_] = held ? std::optional(etcd::LeaderHolder{held->value, held->createRevision, held->lease})
                               : std::nullopt;
    etcd::KeyValue& kv = kvs_[key];
    // Zero marks a new entry. A key put at revisions 2 and 3 keeps create revision 2 with mod
    // revision 3; after erase, the next put sets both anew.
    if (kv.createRevision == 0) kv.createRevision = revision_;
    kv.key = key;
    kv.value = std::move(value);
    kv.modRevision = revision_;
    kv.lease = lease;
  }
  void erase(const std::string& key) { kvs_.erase(key); }

  std::map<std::string, int> reads;

 private:
  std::optional<etcd::KeyValue> find(const std::string& key) const {
    const auto at = kvs_.find(key);
    return at == kvs_.end() ? std::nullopt : std::optional(at->second);
  }
  int64_t revisionOf(const std::string& key) const {
    const auto kv = find(key);
    return kv ? kv->modRevision : 0;
  }

  const etcd::PairKeys keys_{"test"};
  std::map<std::string, etcd::KeyValue> kvs_;
  std::map<int64_t, bool> alive_;
  std::map<int64_t, std::optional<etcd::LeaderHolder>> writers_;  // the leader key at each revision
  int64_t revision_ = 1;
  int64_t lastLease_ = 100;
};

}  // namespace kelvaro::test

// The coordinator as the driver of the role logic, over a fake election: what it reads, what a
// refused write does, what it counts. No etcd and no task: each round is run by the test.

#include "server/pair/coordinator.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace kelvaro::server::pair {
namespace {

using namespace std::chrono_literals;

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
    const int64_t lease = ++lastLease_;
    alive_[lease] = true;
    put(keys_.leader, std::string(value), lease);
    out.won = true;
    out.term = etcd::Term{lease, revision_, ttl};
    out.holder = {std::string(value), revision_, lease};
    return out;
  }
  etcd::EtcdResult<std::chrono::seconds> KeepAlive(const etcd::Term& term) override {
    if (!alive_[term.lease]) return etcd::FailWith(etcd::ErrorKind::kNotLeader, "not leader any more");
    return term.ttl;
  }
  etcd::EtcdResult<void> Resign(const etcd::Term& term) override {
    alive_[term.lease] = false;
    if (const auto held = find(keys_.leader); held && held->lease == term.lease) kvs_.erase(keys_.leader);
    return {};
  }
  etcd::EtcdResult<etcd::PairView> Look() override {
    etcd::PairView view;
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
    const auto held = find(keys_.leader);
    writers_[revision_] = held ? std::optional(etcd::LeaderHolder{held->value, held->createRevision, held->lease})
                               : std::nullopt;
    etcd::KeyValue& kv = kvs_[key];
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

class CoordinatorTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    configure(R"(ETCD_ENDPOINTS = ["http://127.0.0.1:9"]
CLUSTER_NAME = "test"
LEADER_LEASE_SECONDS = 2
)");
    notifier_ = std::make_unique<notify::AlertNotifier>(settings_, console_, tracker_, rest_, notices_, metrics_);
    coordinator_ = std::make_unique<Coordinator>(CoordinatorDeps{settings_, storage_, rest_, console_, *notifier_, metrics_,
                                                                 clock_, tasks_, "alpha", "http://127.0.0.1:1",
                                                                 &election_});
  }

  // A memory told apart from others by its time alone: its text is the memory format's business.
  static state::AlertMemory memoryAt(int second) {
    state::AlertMemory memory;
    memory.ConfirmedAt = test::kClockStart + std::chrono::seconds(second);
    return memory;
  }

  // Bravo leads: its key under a live lease.
  void bravoLeads() { election_.put(keys_.leader, R"({"node":"bravo","endpoint":""})", election_.grant()); }

  std::string metric(const std::string& name) const {
    const std::string all = metrics_.Exposition();
    const size_t at = all.find("\n" + name + " ");
    return at == std::string::npos ? "" : all.substr(at + name.size() + 2, all.find('\n', at + 1) - at - name.size() - 2);
  }

  const etcd::PairKeys keys_{"test"};
  FakeElection election_;
  SystemTaskStarter tasks_;
  std::unique_ptr<notify::AlertNotifier> notifier_;
  std::unique_ptr<Coordinator> coordinator_;
};

TEST_F(CoordinatorTest, AStandbyReadsTheMemoryOnlyWhenItWasWrittenAndKnowsItsAge) {
  bravoLeads();
  election_.put(keys_.memory, state::EncodeAlertMemory(memoryAt(1)));
  for (int i = 0; i < 5; ++i) coordinator_->Round();
  EXPECT_EQ(Role::kStandby, coordinator_->CurrentRole());
  EXPECT_EQ(1, election_.reads[keys_.memory]);
  EXPECT_EQ(1, election_.reads[keys_.leader]);
  // Seen only as it was at the start: how long ago it was written, nobody can tell.
  auto read = coordinator_->ReadMemory();
  ASSERT_TRUE(read);
  EXPECT_EQ(memoryAt(1), read->memory);
  EXPECT_FALSE(read->age);

  election_.put(keys_.memory, state::EncodeAlertMemory(memoryAt(2)));
  for (int i = 0; i < 5; ++i) coordinator_->Round();
  EXPECT_EQ(2, election_.reads[keys_.memory]);
  read = coordinator_->ReadMemory();
  ASSERT_TRUE(read);
  EXPECT_EQ(memoryAt(2), read->memory);
  ASSERT_TRUE(read->age);
  EXPECT_LT(*read->age, 5s);
}

TEST_F(CoordinatorTest, AWriteThatFindsAnotherLiveLeaderStopsTheNodeAtOnceAndOneThatFindsNoneDoesNot) {
  coordinator_->Round();
  ASSERT_EQ(Role::kLeader, coordinator_->CurrentRole());
  const auto first = coordinator_->AwaitLeading(0s, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(coordinator_->WriteMemory(memoryAt(1)));

  // Deleted by hand: the node goes on sending, wins the key again at its next round, and stays in
  // the same leadership, its memory the newest.
  election_.erase(keys_.leader);
  const auto vacant = coordinator_->WriteMemory(memoryAt(2));
  ASSERT_FALSE(vacant);
  EXPECT_EQ("not leader any more: nobody holds the leader key", vacant.error().Message());
  EXPECT_EQ(Role::kUncoordinated, coordinator_->CurrentRole());
  coordinator_->Round();
  EXPECT_EQ(Role::kLeader, coordinator_->CurrentRole());
  EXPECT_EQ(first, coordinator_->AwaitLeading(0s, {}));
  ASSERT_TRUE(coordinator_->WriteMemory(memoryAt(2)));

  // Replaced by another node's live key: not one more SMS from this one.
  election_.erase(keys_.leader);
  bravoLeads();
  const auto deposed = coordinator_->WriteMemory(memoryAt(3));
  ASSERT_FALSE(deposed);
  EXPECT_EQ("not leader any more: \"bravo\" holds the leader key", deposed.error().Message());
  EXPECT_FALSE(coordinator_->Leading());
  // Leading and standing by are two changes; leading with or without coordination are not.
  EXPECT_EQ("2", metric("kelvaro_leader_changes_total"));
  EXPECT_EQ("0", metric("kelvaro_leader"));
}

}  // namespace
}  // namespace kelvaro::server::pair

// The coordinator as the driver of the role logic, over a fake election: what it reads, what a
// refused write does, what it counts. No etcd and no task: each round is run by the test.

#include "server/pair/coordinator.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_election.h"
#include "support/service_fixture.h"

namespace kelvaro::server::pair {
namespace {

using namespace std::chrono_literals;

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
  test::FakeElection election_;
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

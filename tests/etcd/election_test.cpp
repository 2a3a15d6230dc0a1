// The election of a leader between two nodes, each with a client of its own, on a real etcd.

#include "etcd/election.h"

#include <gtest/gtest.h>

#include "etcd_test_support.h"

namespace kelvaro::etcd {
namespace {

using test::Eventually;

constexpr std::chrono::seconds kTtl{1};

class ElectionTest : public test::EtcdClusterTest {
 protected:
  void SetUp() override {
    EtcdClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    alphaClient_ = client();
    betaClient_ = client();
    alpha_ = std::make_unique<Election>(*alphaClient_, "test");
    beta_ = std::make_unique<Election>(*betaClient_, "test");
  }

  // `election` campaigns as `name` and must win.
  Term win(Election& election, const std::string& name) {
    const auto campaign = election.Campaign(name, kTtl);
    EXPECT_TRUE(campaign) << campaign.error().Message();
    if (!campaign || !campaign->won || !campaign->term) {
      ADD_FAILURE() << name << " did not win";
      return {};
    }
    return *campaign->term;
  }

  std::unique_ptr<Client> alphaClient_;
  std::unique_ptr<Client> betaClient_;
  std::unique_ptr<Election> alpha_;
  std::unique_ptr<Election> beta_;
};

TEST_F(ElectionTest, OneOfTwoWinsAndTheLoserSeesTheWinner) {
  EXPECT_EQ("/kelvaro/test/leader", alpha_->LeaderKey());
  const auto none = alpha_->Leader();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const Term term = win(*alpha_, "alpha");
  EXPECT_GE(term.ttl, kTtl);
  const auto lost = beta_->Campaign("beta", kTtl);
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_FALSE(lost->won);
  EXPECT_FALSE(lost->term);
  EXPECT_EQ((LeaderHolder{"alpha", term.createRevision, term.lease}), lost->holder);

  const auto seen = beta_->Leader();
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ(lost->holder, **seen);
  // Another cluster's election is a separate one.
  Election other(*betaClient_, "other");
  const auto elsewhere = other.Campaign("beta", kTtl);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->won);
}

TEST_F(ElectionTest, ResigningLetsTheOtherWinAtOnce) {
  const Term alphaTerm = win(*alpha_, "alpha");
  const auto lost = beta_->Campaign("beta", kTtl);
  ASSERT_TRUE(lost && !lost->won);
  ASSERT_TRUE(alpha_->Resign(alphaTerm));
  const Term betaTerm = win(*beta_, "beta");
  EXPECT_GT(betaTerm.createRevision, alphaTerm.createRevision);
  EXPECT_TRUE(alpha_->Resign(alphaTerm)) << "resigning twice is no error";
}

TEST_F(ElectionTest, KeepAliveHoldsLeadershipAndItsEndLetsTheOtherWin) {
  const Term alphaTerm = win(*alpha_, "alpha");
  // Renewed for twice its life, the leadership holds.
  const auto until = std::chrono::steady_clock::now() + 2 * alphaTerm.ttl;
  while (std::chrono::steady_clock::now() < until) {
    const auto renewed = alpha_->KeepAlive(alphaTerm);
    ASSERT_TRUE(renewed) << renewed.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto stillLost = beta_->Campaign("beta", kTtl);
  ASSERT_TRUE(stillLost);
  EXPECT_FALSE(stillLost->won);

  // Left to run out, the lease ends the leadership and the other node takes over.
  std::optional<Term> betaTerm;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto campaign = beta_->Campaign("beta", kTtl);
        if (campaign && campaign->won) betaTerm = campaign->term;
        return betaTerm.has_value();
      },
      std::chrono::seconds(5)));
  ASSERT_TRUE(betaTerm);
  const auto renewed = alpha_->KeepAlive(alphaTerm);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(ErrorKind::kNotLeader, renewed.error().Kind());
}

TEST_F(ElectionTest, ADeposedLeadersGuardedWriteFailsAsNotLeader) {
  const Term alphaTerm = win(*alpha_, "alpha");
  const auto written = alpha_->GuardedPut(alphaTerm, "memory", "from alpha");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_GT(*written, alphaTerm.createRevision);

  ASSERT_TRUE(alpha_->Resign(alphaTerm));
  const auto vacant = alpha_->GuardedPut(alphaTerm, "memory", "late");
  ASSERT_FALSE(vacant);
  EXPECT_EQ(ErrorKind::kNotLeader, vacant.error().Kind());
  EXPECT_EQ("not leader any more: nobody holds the leader key", vacant.error().Message());

  const Term betaTerm = win(*beta_, "beta");
  const auto deposed = alpha_->GuardedPut(alphaTerm, "memory", "late");
  ASSERT_FALSE(deposed);
  EXPECT_EQ(ErrorKind::kNotLeader, deposed.error().Kind());
  EXPECT_EQ("not leader any more: \"beta\" holds the leader key", deposed.error().Message());
  // The same node winning again is a new term: the old one's writes stay refused.
  ASSERT_TRUE(beta_->Resign(betaTerm));
  win(*alpha_, "alpha");
  EXPECT_FALSE(alpha_->GuardedPut(alphaTerm, "memory", "late"));

  const auto memory = alphaClient_->Range(OneKey(alpha_->Key("memory")));
  ASSERT_TRUE(memory && memory->kvs.size() == 1);
  EXPECT_EQ("from alpha", memory->kvs[0].value);
  EXPECT_EQ(0, memory->kvs[0].lease) << "what the leader writes outlives its lease";
}

TEST_F(ElectionTest, AnUnreachableClusterIsNotMistakenForLostLeadership) {
  const Term term = win(*alpha_, "alpha");
  cluster_.Kill(0);
  const auto written = alpha_->GuardedPut(term, "memory", "v");
  ASSERT_FALSE(written);
  EXPECT_EQ(ErrorKind::kUnavailable, written.error().Kind());
  const auto renewed = alpha_->KeepAlive(term);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(ErrorKind::kUnavailable, renewed.error().Kind());
}

}  // namespace
}  // namespace kelvaro::etcd

// The election of a leader between two nodes, each with a client of its own, on a real etcd.

#include "etcd/election.h"

#include <gtest/gtest.h>

#include "etcd_test_support.h"

namespace kelvaro::etcd {
namespace {

using test::Eventually;

// Plays two Election objects against each other over separate clients of one cluster. A won
// campaign yields a Term, which the tests hand back to KeepAlive, GuardedPut and Resign, so they
// can also present a term that has ended and see it refused. Two kinds of "no" are kept apart
// throughout: a call that failed carries an error, while a lost campaign or a refused write is a
// successful call whose result says so.
constexpr std::chrono::seconds kTtl{1};

// Both elections are built with the name "test", so they compete for the same leader key.
class ElectionTest : public test::EtcdClusterTest {
 protected:
  void SetUp() override {
    EtcdClusterTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only; without this
    // check the clients would be built for a cluster that is not running.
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
    // ASSERT macros cannot be used in a function that returns a value, so a failed win is recorded
    // and an empty Term returned; the calling test runs on.
    if (!campaign || !campaign->won || !campaign->term) {
      ADD_FAILURE() << name << " did not win";
      return {};
    }
    return *campaign->term;
  }

  std::unique_ptr<Client> alphaClient_;
  std::unique_ptr<Client> betaClient_;
  // Declared after the clients, so that the elections are destroyed before the clients they were
  // built on.
  std::unique_ptr<Election> alpha_;
  std::unique_ptr<Election> beta_;
};

TEST_F(ElectionTest, OneOfTwoWinsAndTheLoserSeesTheWinner) {
  EXPECT_EQ("/kelvaro/test/leader", alpha_->LeaderKey());
  const auto none = alpha_->Leader();
  ASSERT_TRUE(none);
  // The outer result tells that the read worked, the inner optional that nobody holds the key yet.
  EXPECT_FALSE(none->has_value());

  const Term term = win(*alpha_, "alpha");
  // etcd may grant a longer life than was asked for, so waits must be reckoned from the term's
  // ttl, not from kTtl.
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
  // Resigning removes the key and the next win creates it anew at a later revision, so the create
  // revision tells one term from another.
  EXPECT_GT(betaTerm.createRevision, alphaTerm.createRevision);
  EXPECT_TRUE(alpha_->Resign(alphaTerm)) << "resigning twice is no error";
}

TEST_F(ElectionTest, KeepAliveHoldsLeadershipAndItsEndLetsTheOtherWin) {
  const Term alphaTerm = win(*alpha_, "alpha");
  // Renewed for twice its life, the leadership holds.
  const auto until = std::chrono::steady_clock::now() + 2 * alphaTerm.ttl;
  // The pause is a quarter of the shortest ttl: with a ttl of 1 s the loop runs for 2 s and renews
  // up to eight times, several times within each life.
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
        // Keeps the term of the attempt that won; a failed or lost attempt leaves it empty and the
        // polling goes on.
        if (campaign && campaign->won) betaTerm = campaign->term;
        return betaTerm.has_value();
      },
      std::chrono::seconds(5)));
  ASSERT_TRUE(betaTerm);
  const auto renewed = alpha_->KeepAlive(alphaTerm);
  ASSERT_FALSE(renewed);
  // The loss must show as kNotLeader, which the unreachable cluster in the last test must not
  // give.
  EXPECT_EQ(ErrorKind::kNotLeader, renewed.error().Kind());
}

TEST_F(ElectionTest, AGuardedWriteRunsOnlyWhileTheKeyIsTheTermsAndTellsWhoHoldsItElse) {
  const std::string memoryKey = alpha_->Keys().memory;
  const Term alphaTerm = win(*alpha_, "alpha");
  const auto written = alpha_->GuardedPut(alphaTerm, memoryKey, "from alpha");
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_TRUE(written->revision);
  EXPECT_GT(*written->revision, alphaTerm.createRevision);

  ASSERT_TRUE(alpha_->Resign(alphaTerm));
  const auto vacant = alpha_->GuardedPut(alphaTerm, memoryKey, "late");
  ASSERT_TRUE(vacant) << vacant.error().Message();
  EXPECT_FALSE(vacant->revision);
  // With the key vacant the write is refused without a holder to name.
  EXPECT_FALSE(vacant->holder);

  // A lease of a few seconds: etcd tells the time left in whole seconds.
  const auto betaWon = beta_->Campaign("beta", std::chrono::seconds(5));
  ASSERT_TRUE(betaWon && betaWon->won);
  const Term betaTerm = *betaWon->term;
  const auto deposed = alpha_->GuardedPut(alphaTerm, memoryKey, "late");
  ASSERT_TRUE(deposed) << deposed.error().Message();
  EXPECT_FALSE(deposed->revision);
  EXPECT_EQ((LeaderHolder{"beta", betaTerm.createRevision, betaTerm.lease}), deposed->holder);
  const auto lives = alpha_->LeaseAlive(deposed->holder->lease);
  ASSERT_TRUE(lives) << lives.error().Message();
  EXPECT_TRUE(*lives);
  // The same node winning again is a new term: the old one's writes stay refused.
  ASSERT_TRUE(beta_->Resign(betaTerm));
  // Resigning ends the lease as well as the key.
  const auto ended = alpha_->LeaseAlive(betaTerm.lease);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_FALSE(*ended);
  const Term again = win(*alpha_, "alpha");
  EXPECT_FALSE(alpha_->GuardedPut(alphaTerm, memoryKey, "late")->revision);

  // A put by hand keeps the key's create revision but takes it off the lease: no longer the term's.
  ASSERT_TRUE(alphaClient_->Put({.key = alpha_->Keys().leader, .value = R"({"node":"ghost"})"}));
  const auto ghost = alpha_->GuardedPut(again, memoryKey, "late");
  ASSERT_TRUE(ghost) << ghost.error().Message();
  EXPECT_FALSE(ghost->revision);
  // The holder's name is the key's value as it stands, here the whole JSON text, and lease 0 means
  // that the key hangs on none.
  EXPECT_EQ((LeaderHolder{R"({"node":"ghost"})", again.createRevision, 0}), ghost->holder);

  const auto memory = alpha_->Read(memoryKey);
  ASSERT_TRUE(memory && *memory);
  EXPECT_EQ("from alpha", (*memory)->value);
  EXPECT_EQ(0, (*memory)->lease) << "what the leader writes outlives its lease";
  const auto view = beta_->Look();
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->memory && view->leader);
  EXPECT_EQ("", view->memory->value) << "a look reads no value";
  EXPECT_EQ((*memory)->modRevision, view->memory->modRevision);
  // The put by hand changed the key's value and lease but not its create revision, so that
  // revision alone does not prove a term.
  EXPECT_EQ(again.createRevision, view->leader->createRevision);
}

TEST_F(ElectionTest, ACampaignTellsTheMemorysRevisionAsItFoundIt) {
  const Term alphaTerm = win(*alpha_, "alpha");
  const auto written = alpha_->GuardedPut(alphaTerm, alpha_->Keys().memory, "m");
  ASSERT_TRUE(written && written->revision);
  const auto lost = beta_->Campaign("beta", kTtl);
  ASSERT_TRUE(lost && !lost->won);
  EXPECT_EQ(*written->revision, lost->memoryRevision);
  // Looks up who led at the revision of the write, which names the memory's writer even if the
  // leadership has since changed hands.
  const auto writer = beta_->LeaderAt(lost->memoryRevision);
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_EQ((LeaderHolder{"alpha", alphaTerm.createRevision, alphaTerm.lease}), *writer);
  ASSERT_TRUE(alpha_->Resign(alphaTerm));
  const auto won = beta_->Campaign("beta", kTtl);
  ASSERT_TRUE(won && won->won);
  // Neither the resignation nor the new win touches the memory key, so its revision is still that
  // of alpha's write.
  EXPECT_EQ(*written->revision, won->memoryRevision);
}

TEST_F(ElectionTest, AnUnreachableClusterIsNotMistakenForLostLeadership) {
  const Term term = win(*alpha_, "alpha");
  cluster_.Kill(0);
  const auto written = alpha_->GuardedPut(term, alpha_->Keys().memory, "v");
  ASSERT_FALSE(written);
  // A refused write would have come back as a result without a revision; here the call itself
  // fails, so a leader can tell an outage from being deposed.
  EXPECT_EQ(ErrorKind::kUnavailable, written.error().Kind());
  const auto renewed = alpha_->KeepAlive(term);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(ErrorKind::kUnavailable, renewed.error().Kind());
}

}  // namespace
}  // namespace kelvaro::etcd

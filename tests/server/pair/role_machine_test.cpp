// The pair's role logic without etcd, processes or time: every reply in every role, as a table.

#include "server/pair/role_machine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvaro::server::pair {
namespace {

using namespace std::chrono_literals;

// Rows at 1s fall inside the lease, rows at kLease exactly at its end. The end counts as expired:
// silence at 2s makes a standby send, silence at 1s does not.
constexpr std::chrono::seconds kLease{2};
// Times in these tests are offsets from this fixed point; no clock is read and nothing sleeps.
const SteadyTime kT0 = SteadyTime{} + 1h;

// After the name and endpoint come the key's create revision and its lease, here 50 and 70.
// kBravoAgain is the same node with a later key, revision 90, under a new lease, 71.
const Holder kBravo{{"bravo", "http://bravo:1"}, 50, 70};
const Holder kBravoAgain{{"bravo", "http://bravo:1"}, 90, 71};
// Lease 0 stands for a key that has no lease. The endpoint is empty too, so this key does not say
// where its node can be asked.
const Holder kGhost{{"ghost", ""}, 60, 0};
const etcd::Term kTerm{.lease = 10, .createRevision = 40, .ttl = kLease};
// Carries the revision 40 and lease 10 of kTerm, so a look that returns it has found the key this
// node won.
const Holder kMine{{"alpha", "http://alpha:1"}, 40, 10};
// Differs from kTerm in lease and revision, as a key won a second time does.
const etcd::Term kNewTerm{.lease = 12, .createRevision = 95, .ttl = kLease};
constexpr int64_t kMemory = 30;  // the memory's revision when this node last read or wrote it

// The loop at the end of cases() repeats its rows for each of these kinds; a kind added here gets
// the whole set.
const std::vector<ReplyKind> kFailures = {ReplyKind::kUnreachable, ReplyKind::kRefused, ReplyKind::kMalformed,
                                          ReplyKind::kNoSpace, ReplyKind::kAuthFailed};

// No default branch, so compilers that check enum switches can point out a kind left unhandled.
// The names end up in the error texts that the tests below compare.
std::string kindName(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kUnreachable: return "unreachable";
    case ReplyKind::kRefused: return "refused";
    case ReplyKind::kMalformed: return "malformed";
    case ReplyKind::kNoSpace: return "no space";
    case ReplyKind::kAuthFailed: return "auth failed";
  }
  return "";
}

// For kNoSpace the message reads "etcd said no space", which the machine is expected to carry into
// its notes and CoordinationError().
event::Failed failed(ReplyKind kind) { return event::Failed{{kind, "etcd said " + kindName(kind)}}; }
// An answer from the asked node, with the role it claims. Silence is written as a default
// event::LeaderAnswered{} instead.
event::LeaderAnswered answered(Role role, std::string leader = "bravo") { return {role, std::move(leader)}; }

// Where a row starts, each reached through the events a node meets: always first a standby that
// confirmed bravo's live lease at kT0.
enum class Start {
  kStandby,      // bravo leads
  kLeader,       // bravo resigned, this node won kTerm
  kCut,          // the leader, cut from etcd: without coordination, its term kept
  kTookOver,     // the standby that heard from nobody for a lease length: without coordination, no term
};

std::string startName(Start start) {
  switch (start) {
    case Start::kStandby: return "standby";
    case Start::kLeader: return "leader";
    case Start::kCut: return "leader cut from etcd";
    case Start::kTookOver: return "standby that took over";
  }
  return "";
}

// The time is that of the last event fed, and a row's delay is added to it.
struct Started {
  RoleMachine machine;
  SteadyTime now;
};

// Brings a fresh machine into the wanted state through events alone, in the order its calls would
// ask for them, so no row starts from a state that real replies could not produce. The returned
// calls are ignored here; the table checks them.
Started start(Start where) {
  RoleMachine m(kLease, "alpha", "/kelvaro/test/leader", kT0);
  SteadyTime now = kT0;
  // Takes now by reference, so that moving it forward in a branch below applies to the events fed
  // after that.
  const auto feed = [&](std::vector<Event> events) {
    for (const Event& e : events) (void)m.On(e, now);
  };
  // Bravo's confirmation at kT0 is what the lease length is later measured from.
  feed({event::Tick{}, event::Looked{kBravo}, event::LeaseAlive{true}});
  switch (where) {
    case Start::kStandby:
      break;
    case Start::kLeader:
      // No key and a dead lease lead to a campaign, which is won. MemoryKnown then records
      // revision 30, against which a later campaign tells whether somebody wrote the memory in
      // between.
      feed({event::Tick{}, event::Looked{}, event::LeaseAlive{false},
            event::Campaigned{kTerm, std::nullopt, kMemory}, event::MemoryKnown{kMemory}});
      break;
    case Start::kCut:
      feed({event::Tick{}, event::Looked{}, event::LeaseAlive{false},
            event::Campaigned{kTerm, std::nullopt, kMemory}, event::MemoryKnown{kMemory}});
      // One failed renewal is enough to lose coordination, but the node goes on sending.
      feed({event::Tick{}, failed(ReplyKind::kUnreachable)});
      break;
    case Start::kTookOver:
      // Puts bravo's last confirmation exactly one lease in the past, so a failed look followed by
      // silence makes the standby take over at once.
      now = kT0 + kLease;
      feed({event::Tick{}, failed(ReplyKind::kUnreachable), event::LeaderAnswered{}, event::MemoryKnown{kMemory}});
      break;
  }
  (void)m.TakeNotes();
  // The notes of the way here were taken and thrown away just before, so a row counts only the
  // leader changes of its own events.
  return {std::move(m), now};
}

// One row of the table: a starting state, the events fed to it and what must hold afterwards. The
// events of a row all happen at the same instant.
struct Case {
  std::string name;
  Start from;
  std::vector<Event> events;  // from the start, at `after` later
  std::chrono::nanoseconds after;
  Role role;                  // then
  // The machine's answer to the last event only; calls returned on the way are not compared.
  Call next;
  int leaderChanges;          // lines that count in kelvaro_leader_changes_total
  bool anew;                  // a new leadership: the observer takes the memory over
};

// Builds the table: rows written out by hand, then a block repeated for each kind of failure. A
// row that ends one event earlier than another pins the call made in between: the look at bravo's
// key alone must give kLeaseAlive, and with the live lease added it must give kNone.
std::vector<Case> cases() {
  using event::Campaigned;
  using event::LeaseAlive;
  using event::Looked;
  using event::Renewed;
  using event::Tick;
  // Standing by, leading and sending without coordination; the last two both send.
  const auto S = Role::kStandby, L = Role::kLeader, U = Role::kUncoordinated;
  // In Campaigned the third value is the memory's revision and the fourth, if given, its last
  // writer. A node that was already sending keeps its leadership when the revision is still 30, or
  // when it is 35 and the writer is the node itself. With 35 written by bravo, or by a writer
  // nobody can name, it must take the memory over, so the leadership is new. A standby that wins
  // gets a new leadership even at revision 30.
  std::vector<Case> out = {
      // A standby stands by only while it confirms a live leader.
      {"the leader's key and live lease", Start::kStandby, {Tick{}, Looked{kBravo}, LeaseAlive{true}}, 1s, S, Call::kNone, 0, false},
      {"the leader's key seen", Start::kStandby, {Tick{}, Looked{kBravo}}, 1s, S, Call::kLeaseAlive, 0, false},
      {"a key without a lease: the leader is asked", Start::kStandby, {Tick{}, Looked{kGhost}}, 1s, S, Call::kAskLeader, 0, false},
      {"a key without a lease, the leader says it leads", Start::kStandby,
       {Tick{}, Looked{kGhost}, answered(L)}, kLease, S, Call::kNone, 0, false},
      {"a key without a lease, the leader sends without coordination", Start::kStandby,
       {Tick{}, Looked{kGhost}, answered(U)}, kLease, S, Call::kNone, 0, false},
      {"a key without a lease, silence within the lease", Start::kStandby,
       {Tick{}, Looked{kGhost}, event::LeaderAnswered{}}, 1s, S, Call::kNone, 0, false},
      {"a key without a lease, silence for a lease", Start::kStandby,
       {Tick{}, Looked{kGhost}, event::LeaderAnswered{}}, kLease, U, Call::kNone, 1, true},
      {"a key without a lease, the other stands by", Start::kStandby,
       {Tick{}, Looked{kGhost}, answered(S)}, kLease, U, Call::kNone, 1, true},
      {"the key's lease has ended", Start::kStandby, {Tick{}, Looked{kBravo}, LeaseAlive{false}}, 1s, S, Call::kAskLeader, 0, false},
      {"the key gone, its lease alive: deleted by hand", Start::kStandby,
       {Tick{}, Looked{}, LeaseAlive{true}}, 1s, S, Call::kAskLeader, 0, false},
      {"the key gone, its lease alive, past a lease", Start::kStandby,
       {Tick{}, Looked{}}, kLease, S, Call::kCampaign, 0, false},
      {"the key gone with its lease", Start::kStandby, {Tick{}, Looked{}, LeaseAlive{false}}, 1s, S, Call::kCampaign, 0, false},
      {"the campaign won", Start::kStandby,
       {Tick{}, Looked{}, LeaseAlive{false}, Campaigned{kNewTerm, std::nullopt, kMemory}}, 1s, L, Call::kNone, 1, true},
      {"the campaign lost", Start::kStandby,
       {Tick{}, Looked{}, LeaseAlive{false}, Campaigned{std::nullopt, kBravoAgain, kMemory}}, 1s, S, Call::kLeaseAlive, 0, false},
      {"the campaign lost to a live leader", Start::kStandby,
       {Tick{}, Looked{}, LeaseAlive{false}, Campaigned{std::nullopt, kBravoAgain, kMemory}, LeaseAlive{true}},
       kLease, S, Call::kNone, 0, false},

      // A leader renews, then checks that the key is still its own.
      {"renewed", Start::kLeader, {Tick{}, Renewed{}}, 1s, L, Call::kLook, 0, false},
      {"renewed, the key its own", Start::kLeader, {Tick{}, Renewed{}, Looked{kMine}}, 1s, L, Call::kNone, 0, false},
      {"the key deleted under it", Start::kLeader, {Tick{}, Renewed{}, Looked{}}, 1s, L, Call::kCampaign, 0, false},
      {"the key deleted and won again", Start::kLeader,
       {Tick{}, Renewed{}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory}}, 1s, L, Call::kNone, 0, false},
      {"the key deleted and won by another", Start::kLeader,
       {Tick{}, Renewed{}, Looked{}, Campaigned{std::nullopt, kBravoAgain, kMemory}, LeaseAlive{true}}, 1s, S, Call::kNone, 1, false},
      {"the key replaced by another live leader", Start::kLeader,
       {Tick{}, Renewed{}, Looked{kBravoAgain}, LeaseAlive{true}}, 1s, S, Call::kNone, 1, false},
      {"the key replaced by one under a dead lease", Start::kLeader,
       {Tick{}, Renewed{}, Looked{kBravoAgain}, LeaseAlive{false}}, 1s, U, Call::kAskLeader, 0, false},
      {"the key replaced by one without a lease", Start::kLeader,
       {Tick{}, Renewed{}, Looked{kGhost}}, 1s, U, Call::kAskLeader, 0, false},
      {"its lease gone", Start::kLeader, {Tick{}, Renewed{false}}, 1s, L, Call::kLook, 0, false},
      {"its lease gone, the key another's", Start::kLeader,
       {Tick{}, Renewed{false}, Looked{kBravoAgain}, LeaseAlive{true}}, 1s, S, Call::kNone, 1, false},

      // A leader cut from etcd goes on; it hands over only to another live leader.
      {"cut: the key still its own", Start::kCut, {Tick{}, Renewed{}, Looked{kMine}}, 1s, L, Call::kNone, 0, false},
      {"cut: the key gone, won again, nobody wrote", Start::kCut,
       {Tick{}, Renewed{false}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory}}, 1s, L, Call::kNone, 0, false},
      {"cut: the key gone, won again, another wrote", Start::kCut,
       {Tick{}, Renewed{false}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory + 5, kBravo}}, 1s, L, Call::kNone, 0, true},
      {"cut: the key gone, won again, its own write's answer lost", Start::kCut,
       {Tick{}, Renewed{false}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory + 5, kMine}}, 1s, L, Call::kNone, 0, false},
      {"cut: the key gone, won again, the writer's history gone", Start::kCut,
       {Tick{}, Renewed{false}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory + 5}}, 1s, L, Call::kNone, 0, true},
      {"cut: another live leader", Start::kCut,
       {Tick{}, Renewed{false}, Looked{kBravoAgain}, LeaseAlive{true}}, 1s, S, Call::kNone, 1, false},
      {"cut: a key without a lease", Start::kCut, {Tick{}, Renewed{}, Looked{kGhost}}, 1s, U, Call::kAskLeader, 0, false},
      {"cut: a key without a lease, the other says it leads", Start::kCut,
       {Tick{}, Renewed{}, Looked{kGhost}, answered(L)}, 1s, S, Call::kNone, 1, false},

      // A standby that took over hands back to a leader it can confirm, and keeps its memory when
      // it wins the key with nobody between.
      {"took over: a live leader", Start::kTookOver, {Tick{}, Looked{kBravoAgain}, LeaseAlive{true}}, 1s, S, Call::kNone, 1, false},
      {"took over: the other without coordination too", Start::kTookOver,
       {Tick{}, failed(ReplyKind::kUnreachable), answered(U)}, 1s, U, Call::kNone, 0, false},
      {"took over: the other leads", Start::kTookOver,
       {Tick{}, failed(ReplyKind::kUnreachable), answered(L)}, 1s, S, Call::kNone, 1, false},
      {"took over: won, nobody wrote", Start::kTookOver,
       {Tick{}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory}}, 1s, L, Call::kNone, 0, false},
      {"took over: won, another wrote", Start::kTookOver,
       {Tick{}, Looked{}, Campaigned{kNewTerm, std::nullopt, kMemory + 1}}, 1s, L, Call::kNone, 0, true},

      // Guarded writes of the memory, between rounds.
      {"leader: a write finds another live leader", Start::kLeader,
       {event::WriteRefused{kBravoAgain, true}}, 1s, S, Call::kNone, 1, false},
      {"leader: a write finds no leader key", Start::kLeader, {event::WriteRefused{}}, 1s, U, Call::kNone, 0, false},
      {"leader: a write finds a key without a live lease", Start::kLeader,
       {event::WriteRefused{kGhost, false}}, 1s, U, Call::kNone, 0, false},
      {"cut: a write finds no leader key", Start::kCut, {event::WriteRefused{}}, 1s, U, Call::kNone, 0, false},
      {"cut: a write finds another live leader", Start::kCut,
       {event::WriteRefused{kBravoAgain, true}}, 1s, S, Call::kNone, 1, false},
      {"took over: a write finds no leader key", Start::kTookOver, {event::WriteRefused{}}, 1s, U, Call::kNone, 0, false},

      // SIGTERM.
      {"leader: stop", Start::kLeader, {event::Stop{}}, 1s, S, Call::kResign, 0, false},
      {"standby: stop", Start::kStandby, {event::Stop{}}, 1s, S, Call::kNone, 0, false},
  };

  // Every failure, in every call of every role: nobody stops sending for it, and a standby sends
  // once it has confirmed no leader for a lease length.
  for (const ReplyKind kind : kFailures) {
    // Each name ends with the kind, so a failing trace says which reply broke the rule.
    const std::string k = " fails: " + kindName(kind);
    // Fifteen rows for each of five kinds, 75 in all. Senders end in U and keep their leadership,
    // with no leader change counted. A standby stays one at 1s, and at a full lease it stays one
    // only if the other node answers that it leads. The next call varies with the step that
    // failed: a leader's failed renewal ends the round, while its failed campaign makes it ask the
    // other node.
    const auto more = std::vector<Case>{
        {"standby: the look" + k, Start::kStandby, {Tick{}, failed(kind)}, 1s, S, Call::kAskLeader, 0, false},
        {"standby: the look" + k + ", the leader answers", Start::kStandby,
         {Tick{}, failed(kind), answered(L)}, kLease, S, Call::kNone, 0, false},
        {"standby: the look" + k + ", silence for a lease", Start::kStandby,
         {Tick{}, failed(kind), event::LeaderAnswered{}}, kLease, U, Call::kNone, 1, true},
        {"standby: the lease question" + k, Start::kStandby,
         {Tick{}, Looked{kBravo}, failed(kind)}, 1s, S, Call::kAskLeader, 0, false},
        {"standby: the question on a gone key's lease" + k, Start::kStandby,
         {Tick{}, Looked{}, failed(kind)}, 1s, S, Call::kCampaign, 0, false},
        {"standby: the campaign" + k, Start::kStandby,
         {Tick{}, Looked{}, LeaseAlive{false}, failed(kind)}, 1s, S, Call::kAskLeader, 0, false},
        {"standby: the campaign" + k + ", silence for a lease", Start::kStandby,
         {Tick{}, Looked{}, failed(kind), event::LeaderAnswered{}}, kLease, U, Call::kNone, 1, true},
        {"leader: the renewal" + k, Start::kLeader, {Tick{}, failed(kind)}, 1s, U, Call::kNone, 0, false},
        {"leader: the look" + k, Start::kLeader, {Tick{}, Renewed{}, failed(kind)}, 1s, U, Call::kNone, 0, false},
        {"leader: the campaign after a deleted key" + k, Start::kLeader,
         {Tick{}, Renewed{}, Looked{}, failed(kind)}, 1s, U, Call::kAskLeader, 0, false},
        {"leader: the question on a replacing key's lease" + k, Start::kLeader,
         {Tick{}, Renewed{}, Looked{kBravoAgain}, failed(kind)}, 1s, U, Call::kAskLeader, 0, false},
        {"cut: the renewal" + k, Start::kCut, {Tick{}, failed(kind)}, 1s, U, Call::kNone, 0, false},
        {"cut: the campaign" + k, Start::kCut, {Tick{}, Renewed{false}, Looked{}, failed(kind)}, 1s, U, Call::kAskLeader, 0, false},
        {"took over: the look" + k, Start::kTookOver, {Tick{}, failed(kind)}, 1s, U, Call::kAskLeader, 0, false},
        {"took over: the campaign" + k, Start::kTookOver,
         {Tick{}, Looked{}, failed(kind), event::LeaderAnswered{}}, 1s, U, Call::kNone, 0, false},
    };
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Runs each row on a machine of its own, so rows cannot affect one another and their order does
// not matter. The failures are EXPECTs, so one broken row does not hide the rest.
TEST(RoleMachine, EveryReplyInEveryRoleGivesTheNextRoleAndWhetherItSends) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(startName(c.from) + " / " + c.name);
    auto [m, now] = start(c.from);
    const uint64_t leadership = m.Leadership();
    Call next = Call::kNone;
    // Overwritten at each event, which leaves the answer to the last one.
    for (const Event& e : c.events) next = m.On(e, now + c.after);
    int changes = 0;
    // Moves between standing by and sending count, in either direction; leading with or without
    // coordination is no change. A stop is the exception: the leader turns standby and the row
    // expects 0.
    for (const Note& note : m.TakeNotes()) changes += note.leaderChange ? 1 : 0;
    // Compared by name so that a failure prints readable roles instead of enum numbers.
    EXPECT_EQ(etcd::PairRoleName(c.role), etcd::PairRoleName(m.CurrentRole()));
    // Sending depends on the role alone: each role but standby may send.
    EXPECT_EQ(c.role != Role::kStandby, m.MaySend());
    EXPECT_EQ(CallName(c.next), CallName(next));
    EXPECT_EQ(c.leaderChanges, changes);
    // Only whether the number moved matters, not its value. A changed number tells the observer to
    // load the memory again.
    EXPECT_EQ(c.anew, m.Leadership() != leadership);
  }
}

// Repeats the same failing round every 250 ms until the node sends, then lets a campaign succeed.
// It covers what single rows cannot: time measured from the start of a node that has confirmed
// nobody, and a failure reported once although it comes back in each round.
TEST(RoleMachine, AStandbyThatSendsNeverWaitsLongerThanALeaseWhateverEtcdAnswers) {
  // A fresh node: etcd answers, but takes no writes; no leader, and no other node to ask.
  RoleMachine m(kLease, "alpha", "/kelvaro/test/leader", kT0);
  std::vector<Note> notes;
  SteadyTime now = kT0;
  // The bound of three leases, 6s, ends the loop if the node never starts sending; the role check
  // after it then fails.
  for (; now < kT0 + 3 * kLease && !m.MaySend(); now += 250ms) {
    ASSERT_EQ(Call::kLook, m.On(event::Tick{}, now));
    // With no lease ever seen there is nothing to ask about, so an empty look goes straight to the
    // campaign.
    ASSERT_EQ(Call::kCampaign, m.On(event::Looked{}, now));
    // The same failure in the table leads to kAskLeader, because there bravo's endpoint is known.
    // Here there is nobody to ask and the round ends.
    EXPECT_EQ(Call::kNone, m.On(failed(ReplyKind::kNoSpace), now));
    for (Note& note : m.TakeNotes()) notes.push_back(std::move(note));
  }
  EXPECT_EQ(Role::kUncoordinated, m.CurrentRole());
  // The loop adds 250 ms once more before it tests MaySend. The node began to send in the ninth
  // round, at kT0 + 2s, and now stands at 2.25s.
  EXPECT_EQ(kT0 + kLease, now - 250ms);
  // Told once, not at every round: the spell's first failure, then the change of role.
  ASSERT_EQ(2u, notes.size());
  // From the first round, at kT0. The eight that follow fail in the same way and add no line of
  // their own for it.
  EXPECT_EQ("etcd is out of space and takes no writes: etcd said no space", notes[0].line);
  EXPECT_TRUE(notes[0].error);
  EXPECT_TRUE(notes[0].notice);
  EXPECT_EQ("this node is now leader without coordination: no live leader was confirmed for a lease length: "
            "etcd is out of space and takes no writes: etcd said no space",
            notes[1].line);
  EXPECT_TRUE(notes[1].notice);
  EXPECT_EQ("node alpha sends without coordination: no live leader was confirmed for a lease length: "
            "etcd is out of space and takes no writes: etcd said no space",
            notes[1].noticeText);
  // Stays set while the failure lasts, even though the node has changed its role meanwhile.
  EXPECT_EQ("etcd is out of space and takes no writes: etcd said no space", m.CoordinationError());

  // Once a campaign succeeds, it leads with the memory it kept meanwhile.
  const uint64_t leadership = m.Leadership();
  (void)m.On(event::MemoryKnown{kMemory}, now);
  // This round runs at the time the loop stopped at, when the node already sends without
  // coordination.
  ASSERT_EQ(Call::kLook, m.On(event::Tick{}, now));
  ASSERT_EQ(Call::kCampaign, m.On(event::Looked{}, now));
  EXPECT_EQ(Call::kNone, m.On(event::Campaigned{kTerm, std::nullopt, kMemory}, now));
  EXPECT_EQ(Role::kLeader, m.CurrentRole());
  // The campaign reports the revision that MemoryKnown gave just before, so nobody else wrote and
  // the node goes on in the same leadership.
  EXPECT_EQ(leadership, m.Leadership());
  EXPECT_EQ(kTerm, m.Term());
  EXPECT_FALSE(m.CoordinationError());
  notes = m.TakeNotes();
  ASSERT_EQ(2u, notes.size());
  // The change of role is noted before the recovery, so this line has index 1.
  EXPECT_EQ("etcd answers again", notes[1].line);
  EXPECT_EQ("this node is now leader: won the leader key, and no other node led meanwhile", notes[0].line);
  // The line says "now leader", yet the node was sending already, so it must not raise the count
  // of leader changes.
  EXPECT_FALSE(notes[0].leaderChange);
}

// Follows one standby through a key without a lease and back to a confirmed leader, reading the
// texts it gives for its state on the way.
TEST(RoleMachine, AStandbyTellsWhyItConfirmsNoLeader) {
  auto [m, now] = start(Start::kStandby);
  EXPECT_FALSE(m.NoLiveLeader());
  EXPECT_EQ("bravo", m.Leader());
  (void)m.On(event::Tick{}, now + 1s);
  ASSERT_EQ(Call::kAskLeader, m.On(event::Looked{kGhost}, now + 1s));
  // The ghost key names no endpoint, so the one learned from bravo's earlier key is asked.
  EXPECT_EQ("http://bravo:1", m.EndpointToAsk());
  (void)m.On(event::LeaderAnswered{}, now + 1s);
  // The name comes from the key last seen, even though its holder was not confirmed.
  EXPECT_EQ("ghost", m.Leader());
  // Two findings joined: what is wrong with the key, and that the asked node gave no usable answer
  // either.
  EXPECT_EQ(
      "the leader key of \"ghost\" has no lease, so no node holds it; the /healthz of http://bravo:1 does not answer "
      "as kelvaro",
      m.NoLiveLeader());
  EXPECT_FALSE(m.CoordinationError()) << "etcd answered";
  (void)m.On(event::Tick{}, now + 1500ms);
  (void)m.On(event::Looked{kBravoAgain}, now + 1500ms);
  (void)m.On(event::LeaseAlive{true}, now + 1500ms);
  // A confirmed live lease clears the reason. It arrives 1.5s after the last confirmation, inside
  // the 2s lease, so the node was a standby throughout.
  EXPECT_FALSE(m.NoLiveLeader());
  EXPECT_EQ(Role::kStandby, m.CurrentRole());
}

}  // namespace
}  // namespace kelvaro::server::pair

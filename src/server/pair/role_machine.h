#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "etcd/election.h"
#include "etcd/pair.h"
#include "etcd/types.h"

namespace kelvaro::server::pair {

using Role = etcd::PairRole;
using SteadyTime = std::chrono::steady_clock::time_point;

// How an etcd call failed, as the role logic tells failures apart: each is told in its own words,
// and none of them ever keeps a node from sending for longer than a lease length.
enum class ReplyKind {
  kUnreachable,  // no endpoint answered, or the cluster has no quorum
  kRefused,      // etcd said no: permission denied, or any other refusal
  kMalformed,    // an answer that cannot be read, or that contradicts itself
  kNoSpace,      // etcd is out of space and takes no writes
  kAuthFailed,   // etcd refuses this node's login
};

struct Failure {
  ReplyKind kind;
  std::string message;  // etcd's words, or the client's
};

Failure FailureOf(const etcd::EtcdError& error);
// "etcd cannot be reached: <message>", "etcd is out of space: <message>", ...
std::string Described(const Failure& failure);

// The leader key as etcd showed it.
struct Holder {
  etcd::LeaderValue value;
  int64_t createRevision = 0;
  int64_t lease = 0;  // 0: a key without a lease, which no node holds

  friend bool operator==(const Holder&, const Holder&) = default;
};

// What the machine asks its driver to do next; the answer comes back as the matching event, or as
// event::Failed.
enum class Call {
  kNone,        // the round is over: wait for the next Tick
  kRenew,       // renew this node's lease (Term()): event::Renewed
  kLook,        // read the leader key: event::Looked
  kLeaseAlive,  // ask etcd whether lease LeaseToAsk() lives: event::LeaseAlive
  kCampaign,    // try to make the leader key this node's: event::Campaigned
  kAskLeader,   // ask EndpointToAsk()/healthz for the role it reports: event::LeaderAnswered
  kResign,      // revoke the lease of the term that event::Stop gave up (its answer is not awaited)
};

std::string_view CallName(Call call);

namespace event {
// A new round: the standby's look period or a third of the lease has passed.
struct Tick {};
// The call asked for failed.
struct Failed {
  Failure failure;
};
struct Renewed {
  bool alive = true;  // false: etcd says the lease is gone
};
struct Looked {
  std::optional<Holder> leader;  // none: no node holds the leader key
};
struct LeaseAlive {
  bool alive = false;
};
struct Campaigned {
  std::optional<etcd::Term> won;  // none: lost to `holder`
  std::optional<Holder> holder;   // who holds the key when lost
  int64_t memoryRevision = 0;     // the memory key's mod revision as the campaign found it
  // When won: who held the leader key when the memory was last written (none: not known), which
  // tells this node's own writes whose answers were lost from another leader's.
  std::optional<Holder> memoryWriter;
};
struct LeaderAnswered {
  std::optional<Role> role;  // none: no answer, or not a kelvaro health report
  std::string leader;        // the node it names as the leader
};
// The memory this node's alert observer holds is the memory key at this mod revision (0: no key):
// read at a takeover, or written.
struct MemoryKnown {
  std::optional<int64_t> revision;  // none: not known (etcd could not be read, and no copy was there)
};
// A guarded write of this node found the leader key not its own: held by `holder` (none: nobody),
// whose lease etcd says is alive or not.
struct WriteRefused {
  std::optional<Holder> holder;
  bool holderAlive = false;
};
// The service stops (SIGTERM): this node sends no more, and gives its leader key up.
struct Stop {};
}  // namespace event

using Event = std::variant<event::Tick, event::Failed, event::Renewed, event::Looked, event::LeaseAlive,
                           event::Campaigned, event::LeaderAnswered, event::MemoryKnown, event::WriteRefused,
                           event::Stop>;

// What the operators are to be told.
struct Note {
  std::string line;                   // "Pair: " + line
  bool error = false;                 // an error line
  bool notice = false;                // also the notice "Kelvaro - Coordination lost", with `noticeText`
  std::string noticeText;
  bool leaderChange = false;          // the node began or stopped leading: kelvaro_leader_changes_total
};

// The role of one node of a pair, as a pure state machine: events in (a reply from etcd to the call
// it asked for, a tick, the other node's /healthz, a refused write, a stop), the next role and the
// next call out; time comes in with each event from the steady clock; no I/O, no clock, no locks.
//
// The one rule it keeps: a node sends unless it has confirmed, within the last lease length, that
// ANOTHER node leads with a live lease: a leader key that is not this node's, under a lease that etcd
// says is alive, or that node's own /healthz telling that it sends. Whatever else etcd does
// (unreachable, refusing writes or permission, out of space, answering nonsense), a standby that
// cannot confirm a live leader for a lease length becomes a leader without coordination. A leader
// checks at every renewal that the key is still its own: deleted, it campaigns again; replaced by
// another live holder, it stands by at once; anything else, it goes on without coordination.
class RoleMachine {
 public:
  // `self`: this node's name, and `leaderKey` the leader key's, as the lines show them.
  RoleMachine(std::chrono::nanoseconds lease, std::string self, std::string leaderKey, SteadyTime start);

  // Takes one event and gives the next call. Answers to a call that is not the one pending are
  // ignored (kNone).
  Call On(const Event& event, SteadyTime now);

  Role CurrentRole() const { return role_; }
  bool MaySend() const { return role_ != Role::kStandby; }
  // The number of this node's leadership, which changes whenever it begins to lead anew (not when a
  // leader regains its key, or wins it again with no other leader between), so that the observer
  // knows when to take the memory over.
  uint64_t Leadership() const { return leadership_; }
  // The term this node holds and may write under; none while it holds none.
  const std::optional<etcd::Term>& Term() const { return term_; }
  // The term to revoke after event::Stop.
  const std::optional<etcd::Term>& Resigning() const { return resigning_; }
  int64_t LeaseToAsk() const { return leaseToAsk_; }
  const std::string& EndpointToAsk() const { return endpoint_; }
  // The node that leads, as far as this one knows; empty when none is known.
  const std::string& Leader() const { return leaderName_; }
  // While etcd calls fail: the first failure of the spell, described.
  const std::optional<std::string>& CoordinationError() const { return lostWhy_; }
  // A standby that did not confirm a live leader in its last round: why.
  const std::optional<std::string>& NoLiveLeader() const { return noLeaderWhy_; }
  // Why this node last began to send without coordination.
  const std::string& UncoordinatedWhy() const { return uncoordinatedWhy_; }

  // What to tell since the last call, in order; emptied.
  std::vector<Note> TakeNotes();

 private:
  Call answer(const Event& event, SteadyTime now);
  Call tick(SteadyTime now);
  Call failed(const Failure& failure, SteadyTime now);
  Call renewed(bool alive, SteadyTime now);
  Call looked(const std::optional<Holder>& leader, SteadyTime now);
  Call leaseAlive(bool alive, SteadyTime now);
  Call campaigned(const event::Campaigned& campaign, SteadyTime now);
  Call leaderAnswered(const event::LeaderAnswered& answer, SteadyTime now);
  void writeRefused(const event::WriteRefused& refused, SteadyTime now);
  Call stop();

  // Another node, `node`, leads (`why`): this one stands by.
  Call confirmed(const std::string& node, const std::string& why, SteadyTime now);
  // No live leader confirmed by etcd this round, for `why`: the other node's /healthz is asked when
  // it is known, else the round ends.
  Call unconfirmed(const std::string& why, SteadyTime now);
  Call finish(SteadyTime now);
  void seen(const Holder& holder);
  bool mine(const Holder& holder) const;
  // Takes `role`; a new leadership when `anew` or when it begins to lead from standby.
  void become(Role role, const std::string& why, bool anew = false);

  const std::chrono::nanoseconds lease_;
  const std::string self_;
  const std::string leaderKey_;
  const SteadyTime start_;

  Role role_ = Role::kStandby;
  uint64_t leadership_ = 0;
  std::optional<etcd::Term> term_;
  std::optional<etcd::Term> lastTerm_;  // the term this node held last, kept after it ends
  std::optional<etcd::Term> resigning_;
  // The last time another node's lease (or its /healthz) confirmed that it leads.
  std::optional<SteadyTime> confirmedAt_;
  // The other node's key as last seen live: its lease is asked about when the key disappears.
  std::optional<Holder> lastLeader_;
  std::string leaderName_;
  std::string endpoint_;  // the other node's /healthz base, from its key
  // The memory key's mod revision that this node's memory matches; none until it read or wrote one.
  std::optional<int64_t> memoryRevision_;

  Call pending_ = Call::kNone;
  int64_t leaseToAsk_ = 0;
  bool askingVacancy_ = false;     // the lease asked about is of a key that has gone
  std::optional<Holder> holder_;   // the key this round saw held by another node
  std::optional<Failure> roundFailure_;  // the first etcd failure of this round
  bool roundConfirmed_ = false;
  std::string roundWhy_;                 // why this round confirmed no live leader

  std::optional<std::string> lostWhy_;
  std::optional<std::string> noLeaderWhy_;
  std::string uncoordinatedWhy_;
  std::vector<Note> notes_;
};

}  // namespace kelvaro::server::pair

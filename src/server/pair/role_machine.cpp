#include "server/pair/role_machine.h"

#include <utility>

namespace kelvaro::server::pair {
namespace {

bool says(std::string_view message, std::string_view text) { return message.find(text) != std::string_view::npos; }

std::string inQuotes(const std::string& node) { return "\"" + node + "\""; }

}  // namespace

Failure FailureOf(const etcd::EtcdError& error) {
  switch (error.Kind()) {
    case etcd::ErrorKind::kUnavailable: return {ReplyKind::kUnreachable, error.Message()};
    case etcd::ErrorKind::kMalformed: return {ReplyKind::kMalformed, error.Message()};
    case etcd::ErrorKind::kAuthFailed:
    case etcd::ErrorKind::kAuthInvalid: return {ReplyKind::kAuthFailed, error.Message()};
    default: break;
  }
  // etcd's NOSPACE alarm: "etcdserver: mvcc: database space exceeded".
  if (says(error.Message(), "database space exceeded") || says(error.Message(), "NOSPACE")) {
    return {ReplyKind::kNoSpace, error.Message()};
  }
  return {ReplyKind::kRefused, error.Message()};
}

std::string Described(const Failure& failure) {
  switch (failure.kind) {
    case ReplyKind::kUnreachable: return "etcd cannot be reached: " + failure.message;
    case ReplyKind::kRefused: return "etcd refuses this node's requests: " + failure.message;
    case ReplyKind::kMalformed: return "etcd answers what cannot be read: " + failure.message;
    case ReplyKind::kNoSpace: return "etcd is out of space and takes no writes: " + failure.message;
    case ReplyKind::kAuthFailed: return "etcd refuses this node's login: " + failure.message;
  }
  return failure.message;
}

std::string_view CallName(Call call) {
  switch (call) {
    case Call::kNone: return "none";
    case Call::kRenew: return "renew";
    case Call::kLook: return "look";
    case Call::kLeaseAlive: return "lease alive";
    case Call::kCampaign: return "campaign";
    case Call::kAskLeader: return "ask leader";
    case Call::kResign: return "resign";
  }
  return "";
}

RoleMachine::RoleMachine(std::chrono::nanoseconds lease, std::string self, std::string leaderKey, SteadyTime start)
    : lease_(lease), self_(std::move(self)), leaderKey_(std::move(leaderKey)), start_(start),
      noLeaderWhy_("no leader confirmed yet") {}

std::vector<Note> RoleMachine::TakeNotes() { return std::exchange(notes_, {}); }

Call RoleMachine::On(const Event& event, SteadyTime now) {
  if (std::holds_alternative<event::Tick>(event)) return tick(now);
  if (const auto* known = std::get_if<event::MemoryKnown>(&event)) {
    memoryRevision_ = known->revision;
    return pending_;
  }
  if (const auto* refused = std::get_if<event::WriteRefused>(&event)) {
    writeRefused(*refused, now);
    return pending_;
  }
  if (std::holds_alternative<event::Stop>(event)) return stop();
  return answer(event, now);
}

Call RoleMachine::answer(const Event& event, SteadyTime now) {
  if (const auto* failed = std::get_if<event::Failed>(&event)) {
    if (pending_ == Call::kAskLeader) return leaderAnswered({}, now);
    if (pending_ == Call::kNone || pending_ == Call::kResign) return Call::kNone;
    return this->failed(failed->failure, now);
  }
  if (const auto* renewed = std::get_if<event::Renewed>(&event); renewed != nullptr && pending_ == Call::kRenew) {
    return this->renewed(renewed->alive, now);
  }
  if (const auto* looked = std::get_if<event::Looked>(&event); looked != nullptr && pending_ == Call::kLook) {
    return this->looked(looked->leader, now);
  }
  if (const auto* alive = std::get_if<event::LeaseAlive>(&event); alive != nullptr && pending_ == Call::kLeaseAlive) {
    return leaseAlive(alive->alive, now);
  }
  if (const auto* campaign = std::get_if<event::Campaigned>(&event); campaign != nullptr && pending_ == Call::kCampaign) {
    return campaigned(*campaign, now);
  }
  if (const auto* answered = std::get_if<event::LeaderAnswered>(&event);
      answered != nullptr && pending_ == Call::kAskLeader) {
    return leaderAnswered(*answered, now);
  }
  return Call::kNone;
}

Call RoleMachine::tick(SteadyTime) {
  roundFailure_.reset();
  roundConfirmed_ = false;
  roundWhy_.clear();
  holder_.reset();
  askingVacancy_ = false;
  // A node that holds a term renews it first, then looks whether the key is still its own.
  pending_ = term_ ? Call::kRenew : Call::kLook;
  return pending_;
}

Call RoleMachine::failed(const Failure& failure, SteadyTime now) {
  const std::string why = Described(failure);
  if (!roundFailure_) roundFailure_ = failure;
  // Once a spell: the error line, and the notice unless the node goes on sending (its change of role
  // tells then).
  if (!lostWhy_) {
    lostWhy_ = why;
    Note note{why, true};
    if (role_ == Role::kStandby) {
      note.notice = true;
      note.noticeText = "node " + self_ + " (" + std::string(etcd::PairRoleName(role_)) + "): " + why;
    }
    notes_.push_back(std::move(note));
  }
  const Call call = pending_;
  // Whether the lease of a key that went away lives is not worth a wait: the campaign tells.
  if (call == Call::kLeaseAlive && askingVacancy_) {
    askingVacancy_ = false;
    pending_ = Call::kCampaign;
    return pending_;
  }
  if (role_ == Role::kLeader) become(Role::kUncoordinated, why);
  if (call == Call::kRenew) return finish(now);
  return unconfirmed(why, now);
}

Call RoleMachine::renewed(bool alive, SteadyTime) {
  // A lease that is gone took this node's key with it: the look tells who holds the key now.
  if (!alive) term_.reset();
  pending_ = Call::kLook;
  return pending_;
}

Call RoleMachine::looked(const std::optional<Holder>& leader, SteadyTime now) {
  if (!leader) {
    // Deleted under this node, or gone with its lease: campaign again at once.
    term_.reset();
    // A standby that saw a live leader a moment ago asks whether its lease still lives: if it does,
    // the key was deleted by hand and that leader claims it again within a third of its lease, so
    // that the two never send at once.
    if (role_ == Role::kStandby && lastLeader_ && confirmedAt_ && now - *confirmedAt_ < lease_) {
      askingVacancy_ = true;
      leaseToAsk_ = lastLeader_->lease;
      pending_ = Call::kLeaseAlive;
      return pending_;
    }
    pending_ = Call::kCampaign;
    return pending_;
  }
  if (mine(*leader)) {
    leaderName_ = self_;
    if (role_ != Role::kLeader) become(Role::kLeader, "etcd answers again and the leader key is still this node's");
    return finish(now);
  }
  // Replaced under this node, or another node's.
  term_.reset();
  holder_ = *leader;
  seen(*leader);
  if (leader->lease == 0) {
    const std::string why = "the leader key of " + inQuotes(leader->value.node) + " has no lease, so no node holds it";
    if (role_ == Role::kLeader) become(Role::kUncoordinated, why);
    return unconfirmed(why, now);
  }
  leaseToAsk_ = leader->lease;
  pending_ = Call::kLeaseAlive;
  return pending_;
}

Call RoleMachine::leaseAlive(bool alive, SteadyTime now) {
  if (askingVacancy_) {
    askingVacancy_ = false;
    if (!alive) {
      pending_ = Call::kCampaign;
      return pending_;
    }
    return unconfirmed("the leader key is gone while the lease of " + inQuotes(lastLeader_->value.node) +
                           " lives: it is waited for to claim the key again",
                       now);
  }
  if (!holder_) return finish(now);
  if (alive) {
    lastLeader_ = holder_;
    return confirmed(holder_->value.node, inQuotes(holder_->value.node) + " holds the leader key", now);
  }
  const std::string why = "the lease of " + inQuotes(holder_->value.node) + "'s leader key has ended";
  if (role_ == Role::kLeader) become(Role::kUncoordinated, why);
  return unconfirmed(why, now);
}

Call RoleMachine::campaigned(const event::Campaigned& campaign, SteadyTime now) {
  if (!campaign.won) {
    if (!campaign.holder) return finish(now);
    pending_ = Call::kLook;
    return looked(campaign.holder, now);
  }
  const bool wasLeading = role_ != Role::kStandby;
  // The memory's revision is read in the campaign's own transaction. Unchanged since this node's
  // memory matched it, or last written under this node's own last term (a write whose answer was
  // lost), no other leader wrote between this node's two terms, and what this node remembers (the
  // changes it texted meanwhile included) is the newest memory there is.
  const bool sameMemory = (memoryRevision_ && *memoryRevision_ == campaign.memoryRevision) ||
                          (campaign.memoryWriter && lastTerm_ &&
                           campaign.memoryWriter->createRevision == lastTerm_->createRevision &&
                           campaign.memoryWriter->lease == lastTerm_->lease);
  term_ = campaign.won;
  lastTerm_ = campaign.won;
  leaderName_ = self_;
  lastLeader_.reset();
  if (!wasLeading) {
    become(Role::kLeader, "won the leader key " + leaderKey_);
  } else if (sameMemory) {
    if (role_ == Role::kLeader) {
      notes_.push_back(Note{"won the leader key again: it had been deleted, and no other node led meanwhile"});
    } else {
      become(Role::kLeader, "won the leader key, and no other node led meanwhile");
    }
  } else {
    become(Role::kLeader, "won the leader key, but another node wrote the memory meanwhile: it is taken over",
           /*anew=*/true);
  }
  return finish(now);
}

Call RoleMachine::leaderAnswered(const event::LeaderAnswered& answer, SteadyTime now) {
  // A standby needs to know that the other node sends, coordinated or not; a node that sends itself
  // stops only for a leader that holds the key, lest two leaders without coordination stop each other.
  const std::optional<Role> role = answer.role;
  const bool sends = role == Role::kLeader || (role == Role::kUncoordinated && role_ == Role::kStandby);
  const std::string said = role ? "the /healthz of " + endpoint_ + " says " + std::string(etcd::PairRoleName(*role))
                                : "the /healthz of " + endpoint_ + " does not answer as kelvaro";
  if (sends) return confirmed(answer.leader, said, now);
  roundWhy_ += "; " + said;
  return finish(now);
}

void RoleMachine::writeRefused(const event::WriteRefused& refused, SteadyTime now) {
  if (role_ == Role::kStandby) return;
  term_.reset();
  if (refused.holder && refused.holderAlive) {
    // Deposed: not one more SMS from this node.
    seen(*refused.holder);
    lastLeader_ = refused.holder;
    confirmedAt_ = now;
    become(Role::kStandby, "another node holds the leader key: " + inQuotes(refused.holder->value.node));
    return;
  }
  // Nobody else leads: this node goes on sending, and its next round campaigns or looks again.
  if (role_ == Role::kLeader) {
    become(Role::kUncoordinated, refused.holder ? "the leader key of " + inQuotes(refused.holder->value.node) +
                                                      " is under no live lease"
                                                : std::string("the leader key is gone"));
  }
}

Call RoleMachine::stop() {
  resigning_ = std::exchange(term_, std::nullopt);
  role_ = Role::kStandby;
  pending_ = Call::kNone;
  return resigning_ ? Call::kResign : Call::kNone;
}

Call RoleMachine::confirmed(const std::string& node, const std::string& why, SteadyTime now) {
  confirmedAt_ = now;
  roundConfirmed_ = true;
  leaderName_ = node;
  if (role_ != Role::kStandby) {
    term_.reset();
    become(Role::kStandby, why);
  }
  return finish(now);
}

Call RoleMachine::unconfirmed(const std::string& why, SteadyTime now) {
  roundWhy_ = why;
  // The other node's own word, when etcd gives none: asked by a standby, and by a node that sends
  // without holding a term (a standby that took over), never by one that holds its key.
  if (!term_ && role_ != Role::kLeader && !endpoint_.empty()) {
    pending_ = Call::kAskLeader;
    return pending_;
  }
  return finish(now);
}

Call RoleMachine::finish(SteadyTime now) {
  pending_ = Call::kNone;
  if (!roundFailure_ && lostWhy_) {
    lostWhy_.reset();
    notes_.push_back(Note{"etcd answers again"});
  }
  if (role_ != Role::kStandby) {
    noLeaderWhy_.reset();
    return Call::kNone;
  }
  if (roundConfirmed_) {
    noLeaderWhy_.reset();
    return Call::kNone;
  }
  noLeaderWhy_ = roundWhy_.empty() ? "no leader confirmed yet" : roundWhy_;
  if (now - confirmedAt_.value_or(start_) >= lease_) {
    become(Role::kUncoordinated, "no live leader was confirmed for a lease length: " + *noLeaderWhy_);
    noLeaderWhy_.reset();
  }
  return Call::kNone;
}

void RoleMachine::seen(const Holder& holder) {
  leaderName_ = holder.value.node;
  if (!holder.value.endpoint.empty()) endpoint_ = holder.value.endpoint;
}

bool RoleMachine::mine(const Holder& holder) const {
  return term_ && holder.createRevision == term_->createRevision && holder.lease == term_->lease;
}

void RoleMachine::become(Role role, const std::string& why, bool anew) {
  if (role == role_ && !anew) return;
  const bool wasLeading = role_ != Role::kStandby;
  const bool leading = role != Role::kStandby;
  if (leading && (!wasLeading || anew)) ++leadership_;
  role_ = role;
  if (leading) leaderName_ = self_;
  Note note{"this node is now " + std::string(etcd::PairRoleName(role)) + ": " + why};
  note.leaderChange = wasLeading != leading;
  if (role == Role::kUncoordinated) {
    uncoordinatedWhy_ = why;
    note.notice = true;
    note.noticeText = "node " + self_ + " sends without coordination: " + why;
  }
  notes_.push_back(std::move(note));
}

}  // namespace kelvaro::server::pair

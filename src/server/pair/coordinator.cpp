/*
 * Decides through a leader key in etcd which node of a pair may send, and keeps the memory of
 * alerts there. One task runs rounds: machine_ gets an event, names the next call, and gets that
 * call's answer as the next event until it asks for nothing more. Other tasks come in through
 * AwaitLeading(), ReadMemory() and WriteMemory(), and what these learn goes to the same machine.
 * mutex_ guards the machine, the memory copy with its times, and the write and digest errors; it
 * is released around etcd calls and console lines.
 */
#include "server/pair/coordinator.h"

#include <sys/stat.h>

#include <utility>

#include "metrics/health_report.h"
#include "storage/digest.h"

namespace kelvaro::server::pair {
namespace {

constexpr std::string_view kCoordinationLost = "Kelvaro - Coordination lost";
constexpr std::string_view kDataDiffers = "Kelvaro - Subscriptions differ from the leader's";

// How often a standby looks at the leader key: often enough that a resignation is taken over well
// within two seconds.
constexpr std::chrono::milliseconds kStandbyPeriod{250};

std::optional<etcd::Credentials> credentialsOf(const settings::Settings& settings) {
  // An empty user name means no login at all; a password set without one is not used.
  if (settings.EtcdUserName().empty()) return std::nullopt;
  return etcd::Credentials{settings.EtcdUserName(), settings.EtcdPassword()};
}

event::Failed failedWith(const etcd::EtcdError& error) { return event::Failed{FailureOf(error)}; }

}  // namespace

// With an election given, client_ and ownElection_ stay null and election_ refers to the given
// one; otherwise it refers to ownElection_, which works on client_. The initial role is published
// here, so the metrics have one before Start() is called.
Coordinator::Coordinator(const CoordinatorDeps& deps)
    : deps_(deps),
      lease_(deps.settings.LeaderLease()),
      client_(deps.election != nullptr ? nullptr
                                       : std::make_unique<etcd::Client>(deps.rest, deps.settings.EtcdEndpoints(),
                                                                        credentialsOf(deps.settings),
                                                                        etcd::kDefaultRequestTimeout,
                                                                        etcd::TlsFilesOf(deps.settings))),
      ownElection_(deps.election != nullptr ? nullptr
                                            : std::make_unique<etcd::Election>(*client_, deps.settings.ClusterName())),
      election_(deps.election != nullptr ? *deps.election : *ownElection_),
      keys_(election_.Keys()),
      value_(etcd::EncodeLeaderValue({deps.nodeName, deps.endpointUrl})),
      machine_(lease_, deps.nodeName, keys_.leader, now()) {
  const std::scoped_lock lock(mutex_);
  publishLocked();
}

// Ends the task without giving up the key; that is Resign()'s work. After Resign() the task is
// already joined and nothing is left to wait for.
Coordinator::~Coordinator() {
  stop_.request_stop();
  roleChanged_.notify_all();
  if (task_.joinable()) task_.join();
}

Result<void> Coordinator::Start() {
  deps_.console.Print("Pair node " + deps_.nodeName + " of cluster " + deps_.settings.ClusterName() +
                      ": campaigning for the leader key " + keys_.leader);
  if (!deps_.settings.StateFile().empty()) {
    deps_.console.Print("STATE_FILE is not used in a pair: the memory of alerts lives in " + MemoryName());
  }
  auto started = deps_.tasks.Start([this] { run(stop_.get_token()); });
  // On failure task_ is left as it was, so Resign() and the destructor find nothing to join.
  if (!started) return std::unexpected(started.error());
  task_ = std::move(*started);
  return {};
}

void Coordinator::Resign() {
  stop_.request_stop();
  roleChanged_.notify_all();
  // The task must have ended before the machine hears of the stop: a round still under way could
  // otherwise campaign again after the key was given up.
  if (task_.joinable()) task_.join();
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    (void)machine_.On(event::Stop{}, now());
    term = machine_.Resigning();
    ++wakes_;
    publishLocked();
  }
  roleChanged_.notify_all();
  // Without a term there is no key to give up, and etcd is not called.
  if (!term) return;
  if (auto resigned = counted(election_.Resign(*term)); !resigned) {
    deps_.console.PrintError(Error("the leader key could not be given up at stop: " + resigned.error().Message() +
                                   "; the other node takes over when the lease ends"));
    return;
  }
  deps_.console.Print("Gave up the leader key: the other node takes over");
}

Role Coordinator::CurrentRole() const {
  const std::scoped_lock lock(mutex_);
  return machine_.CurrentRole();
}

std::optional<uint64_t> Coordinator::AwaitLeading(std::chrono::nanoseconds wait, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The result is not needed, as MaySend() is tested again under the same lock. The predicate is
  // looked at before any waiting, so a wait of zero works as a plain question.
  roleChanged_.wait_for(lock, stop, wait, [this] { return machine_.MaySend(); });
  if (!machine_.MaySend()) return std::nullopt;
  // The number tells one leadership from the next, so a caller can notice that the key was lost
  // and won again in between.
  return machine_.Leadership();
}

std::string Coordinator::MemoryName() const { return "etcd key " + keys_.memory; }

void Coordinator::CountUncoordinated(size_t recipients) { deps_.metrics.UncoordinatedSms(recipients); }

// Wraps the etcd calls made here, so that each is counted once. What counts is whether etcd
// answered: a guarded put that was refused because of another leader still comes back as a value
// and counts as kOk.
template <class T>
etcd::EtcdResult<T> Coordinator::counted(etcd::EtcdResult<T> result) {
  deps_.metrics.EtcdRequest(result ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
  return result;
}

void Coordinator::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Round();
    std::unique_lock lock(mutex_);
    // A leader or uncoordinated node waits a third of the lease: with 9 s that is 3 s between
    // rounds, which leaves room for another try when one renewal fails.
    const std::chrono::nanoseconds wait =
        machine_.CurrentRole() == Role::kStandby ? std::chrono::nanoseconds(kStandbyPeriod) : lease_ / 3;
    // A change made by another task (a write that found another leader, or the key gone) starts the
    // next round at once.
    const uint64_t wakes = wakes_;
    roleChanged_.wait_for(lock, stop, wait, [&] { return wakes_ != wakes; });
  }
}

void Coordinator::Round() {
  // A tick opens the round, and the machine's answers drive it from there. kResign ends the loop
  // like kNone, because giving up the key is done by Resign() after this task has ended.
  Call call = feed(event::Tick{});
  while (call != Call::kNone && call != Call::kResign) call = feed(perform(call));
  // The role is asked for again, since the calls above may have changed it. A leader publishes its
  // digest, a standby compares its own with the copy look() fetched, and an uncoordinated node
  // does neither and keeps the last finding.
  switch (CurrentRole()) {
    case Role::kLeader:
      checkDigest(std::nullopt);
      break;
    case Role::kStandby:
      checkDigest(digestCopy_ ? std::optional(digestCopy_->value) : std::nullopt);
      break;
    case Role::kUncoordinated:
      break;
  }
}

// Takes the machine one step under the lock and brings its notes out. Lines, notices and metrics
// follow after the lock is released, so that tasks asking for the role do not wait for the output.
// May be called from any task that holds no lock on mutex_.
Call Coordinator::feed(const Event& event) {
  Call next = Call::kNone;
  std::vector<Note> notes;
  bool changed = false;
  {
    const std::scoped_lock lock(mutex_);
    const Role role = machine_.CurrentRole();
    const uint64_t leadership = machine_.Leadership();
    next = machine_.On(event, now());
    notes = machine_.TakeNotes();
    // The leadership number is compared too: a step that ends one leadership and begins another
    // leaves the role the same, yet the waiting tasks must hear of it.
    changed = role != machine_.CurrentRole() || leadership != machine_.Leadership();
    if (changed) ++wakes_;
    publishLocked();
  }
  for (const Note& note : notes) {
    if (note.error) {
      deps_.console.PrintError(Error("Pair: " + note.line));
    } else {
      deps_.console.Print("Pair: " + note.line);
    }
    if (note.notice) deps_.notifier.CaptureExceptionAlert(kCoordinationLost, note.noticeText);
    if (note.leaderChange) deps_.metrics.LeaderChanged();
  }
  // The observer wakes after the lines that say why.
  if (changed) roleChanged_.notify_all();
  return next;
}

// Makes the one call asked for and turns its outcome into an event, failures included, so that the
// machine alone decides what a failure means.
Event Coordinator::perform(Call call) {
  switch (call) {
    case Call::kRenew: return renew();
    case Call::kLook: return look();
    case Call::kLeaseAlive: {
      int64_t lease = 0;
      {
        const std::scoped_lock lock(mutex_);
        // Copied out under the lock, which is then released: the etcd call may take long.
        lease = machine_.LeaseToAsk();
      }
      const auto alive = counted(election_.LeaseAlive(lease));
      if (!alive) return failedWith(alive.error());
      return event::LeaseAlive{*alive};
    }
    case Call::kCampaign: return campaign();
    case Call::kAskLeader: return askLeader();
    case Call::kNone:
    case Call::kResign: break;
  }
  return event::Tick{};
}

Event Coordinator::renew() {
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    term = machine_.Term();
  }
  // No term means no key to renew, which the machine is told in the same way as a key found lost.
  if (!term) return event::Renewed{false};
  const auto kept = counted(election_.KeepAlive(*term));
  if (kept) return event::Renewed{true};
  // This error is an answer: the key is no longer this node's. Other errors leave that open and go
  // back as failures.
  if (kept.error().Kind() == etcd::ErrorKind::kNotLeader) return event::Renewed{false};
  return failedWith(kept.error());
}

Holder Coordinator::holderOf(const etcd::LeaderHolder& holder) const {
  return Holder{etcd::DecodeLeaderValue(holder.value), holder.createRevision, holder.lease};
}

// Learns the state of the leader key and the memory from one look, and fetches values only for
// keys whose revision moved. A standby also keeps copies of digest and memory, so that it can
// compare its data and has a memory at hand when it takes over.
Event Coordinator::look() {
  const bool standby = CurrentRole() == Role::kStandby;
  // Taken before the request, because the answer may already be old when it arrives; a later time
  // would make the memory seem younger than it may be.
  const SteadyTime before = now();
  const auto view = counted(election_.Look());
  if (!view) return failedWith(view.error());

  // Values are read only when their key changed: the look itself carries no value, so that a large
  // memory costs nothing while nobody writes it.
  const auto fresh = [&](const std::optional<etcd::KeyValue>& kv, std::optional<Copy>& copy) -> etcd::EtcdResult<bool> {
    if (!kv) {
      copy.reset();
      return true;
    }
    if (copy && copy->revision == kv->modRevision) return true;
    auto read = counted(election_.Read(kv->key));
    if (!read) return std::unexpected(read.error());
    // The old copy goes first: a key deleted between look and read then leaves no copy. The
    // revision comes from the read, which may be newer than the look's.
    copy.reset();
    if (*read) copy = Copy{(*read)->modRevision, std::move((*read)->value)};
    return true;
  };

  std::optional<Holder> leader;
  if (auto read = fresh(view->leader, leaderCopy_); !read) return failedWith(read.error());
  // Both are needed: the key may have vanished before its value was read, and then nobody is
  // reported as leader.
  if (view->leader && leaderCopy_) {
    leader = Holder{etcd::DecodeLeaderValue(leaderCopy_->value), view->leader->createRevision, view->leader->lease};
  }
  if (standby) {
    if (auto read = fresh(view->digest, digestCopy_); !read) return failedWith(read.error());
    // ReadMemory() and WriteMemory() use memoryCopy_ from other tasks, so the work is done on a
    // local copy and stored under the lock. leaderCopy_ and digestCopy_ are touched by the rounds
    // alone and need none.
    std::optional<Copy> memory;
    {
      const std::scoped_lock lock(mutex_);
      memory = memoryCopy_;
    }
    if (auto read = fresh(view->memory, memory); !read) return failedWith(read.error());
    const std::scoped_lock lock(mutex_);
    memoryCopy_ = std::move(memory);
  }
  const std::scoped_lock lock(mutex_);
  // A missing key is seen as revision 0, so its first write, say from 0 to 5, counts as a change
  // like any other.
  memorySeen(view->memory ? view->memory->modRevision : 0, before, memoryObserved_);
  return event::Looked{leader};
}

Event Coordinator::campaign() {
  const auto campaign = counted(election_.Campaign(value_, lease_));
  if (!campaign) return failedWith(campaign.error());
  event::Campaigned out;
  out.memoryRevision = campaign->memoryRevision;
  if (campaign->won) {
    out.won = campaign->term;
    // Who wrote the memory last: a write of this node's whose answer was lost is still its own.
    if (campaign->memoryRevision != 0) {
      // Should this question fail, the win stands and the writer is left unknown.
      if (const auto writer = counted(election_.LeaderAt(campaign->memoryRevision)); writer && *writer) {
        out.memoryWriter = holderOf(**writer);
      }
    }
  } else {
    out.holder = holderOf(campaign->holder);
  }
  return out;
}

// Asks the leader's own health page for its role, over HTTP and not through etcd. Anything short
// of a readable report with a role gives an empty answer, never a failure of the coordination.
Event Coordinator::askLeader() {
  std::string endpoint;
  {
    const std::scoped_lock lock(mutex_);
    endpoint = machine_.EndpointToAsk();
  }
  auto request = restapi::NewRequest("GET", endpoint + "/healthz");
  if (!request) return event::LeaderAnswered{};
  request->direct = true;
  // Well within a lease: a leader host that is gone must not hold the standby up.
  request->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(lease_) / 2;
  const auto reply = deps_.rest.Send(restapi::WithDefaultHeaders(*request));
  // A 503 is accepted too: a node that reports itself unhealthy still says in the body which role
  // it has.
  if (!reply || (reply->status != 200 && reply->status != 503)) return event::LeaderAnswered{};
  const auto report = metrics::DecodeHealthReport(reply->body);
  if (!report || !report->Role) return event::LeaderAnswered{};
  return event::LeaderAnswered{etcd::PairRoleNamed(*report->Role), report->Leader.value_or("")};
}

// Keeps a lower bound for the time of the memory's last change; needs mutex_ held. Revision 7 seen
// at 10 s and revision 9 at 12 s mean a change after 10 s, so at 13 s memoryAge() gives 3 s, which
// is at least the true age. The first sighting sets no bound.
void Coordinator::memorySeen(int64_t revision, SteadyTime observed, SteadyTime changedAfter) {
  if (memoryRevision_ && *memoryRevision_ != revision) memoryChangedAfter_ = changedAfter;
  memoryRevision_ = revision;
  memoryObserved_ = observed;
}

std::optional<std::chrono::nanoseconds> Coordinator::memoryAge(int64_t revision) const {
  if (!memoryRevision_) return std::nullopt;
  // Changed since it was last seen: after that moment.
  if (revision != *memoryRevision_) return now() - memoryObserved_;
  // The revision has been the same since it was first seen, so nothing tells when it was written;
  // the age is unknown, not zero.
  if (!memoryChangedAfter_) return std::nullopt;
  return now() - *memoryChangedAfter_;
}

// Gives the memory with its age. A leader checks with etcd first; other roles use the copy they
// hold. `missing` is set only when etcd said that the key does not exist, so a failed call leaves
// both `read` and `missing` unset and falls back to the copy.
std::expected<state::StoredMemory, state::ReadFailure> Coordinator::ReadMemory() {
  std::optional<Copy> read;
  bool missing = false;
  if (CurrentRole() == Role::kLeader) {
    // The memory's revision first: unchanged since the copy this node holds, the copy serves.
    const SteadyTime before = now();
    const auto view = counted(election_.Look());
    if (view && !view->memory) {
      missing = true;
    } else if (view) {
      {
        const std::scoped_lock lock(mutex_);
        if (memoryCopy_ && memoryCopy_->revision == view->memory->modRevision) read = memoryCopy_;
      }
      if (!read) {
        auto value = counted(election_.Read(keys_.memory));
        // The key was there at the look and gone at the read.
        if (value && !*value) missing = true;
        if (value && *value) read = Copy{(*value)->modRevision, std::move((*value)->value)};
      }
    }
    const std::scoped_lock lock(mutex_);
    if (view) memorySeen(view->memory ? view->memory->modRevision : 0, before, memoryObserved_);
    // Written again between the two reads: after the first.
    if (read && view && read->revision != *memoryRevision_) memorySeen(read->revision, before, before);
    // The copy goes as well, or a later read with etcd out of reach would bring a deleted memory
    // back.
    if (missing) memoryCopy_.reset();
    if (read) memoryCopy_ = read;
  }
  if (!read && !missing) {
    const std::scoped_lock lock(mutex_);
    read = memoryCopy_;
  }
  if (missing) {
    (void)feed(event::MemoryKnown{0});
    return std::unexpected(state::ReadFailure{state::ReadProblem::kMissing, Error(MemoryName() + " does not exist")});
  }
  // Both cases return kMissing, but the machine is told them apart: revision 0 for a memory known
  // not to exist, none for one that could not be learnt.
  if (!read) {
    (void)feed(event::MemoryKnown{std::nullopt});
    return std::unexpected(state::ReadFailure{state::ReadProblem::kMissing, Error("no copy of " + MemoryName())});
  }
  (void)feed(event::MemoryKnown{read->revision});
  std::optional<std::chrono::nanoseconds> age;
  {
    const std::scoped_lock lock(mutex_);
    age = memoryAge(read->revision);
  }
  auto memory = state::DecodeAlertMemory(read->value);
  // A memory that is there but cannot be decoded is kUnusable, so callers can tell it from an
  // absent one.
  if (!memory) {
    return std::unexpected(
        state::ReadFailure{state::ReadProblem::kUnusable, Error(MemoryName() + ": " + memory.error().Message())});
  }
  return state::StoredMemory{std::move(*memory), age};
}

Result<void> Coordinator::WriteMemory(const state::AlertMemory& memory) {
  std::string text = state::EncodeAlertMemory(memory);
  // Taken before the put, so the written change is surely no older than this moment.
  const SteadyTime before = now();
  std::optional<int64_t> revision;
  auto wrote = guardedPut(keys_.memory, text, revision);
  // guardedPut() has already told the machine or writeFailed() what went wrong; the copy stays as
  // it was, since the new text was not confirmed.
  if (!wrote) return wrote;
  {
    const std::scoped_lock lock(mutex_);
    // A success from guardedPut() implies that it set the revision, so reading it here is sound.
    memoryCopy_ = Copy{*revision, std::move(text)};
    memorySeen(*revision, before, before);
  }
  (void)feed(event::MemoryKnown{*revision});
  writeFailed(std::nullopt);
  return {};
}

// Writes a key on condition that this node's term still holds. There are three outcomes: an error
// from etcd, a revision when written, or a refusal, which is fed to the machine as news about the
// leader. `revision` is set on success alone.
Result<void> Coordinator::guardedPut(const std::string& key, std::string value, std::optional<int64_t>& revision) {
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    term = machine_.Term();
  }
  if (!term) return Fail("this node holds no leader key, so etcd key " + key + " is not written");
  const auto put = counted(election_.GuardedPut(*term, key, std::move(value)));
  if (!put) {
    // The digest goes through here too, but the spell that writeFailed() tracks is about the
    // memory.
    if (key == keys_.memory) writeFailed(FailureOf(put.error()));
    return std::unexpected(put.error().AsError());
  }
  if (put->revision) {
    revision = put->revision;
    return {};
  }
  // Refused: another node's key stops this one only when its lease lives.
  bool alive = false;
  // Lease 0 is not asked about and counts as not alive, and so does a lease whose question fails.
  if (put->holder && put->holder->lease != 0) {
    const auto lives = counted(election_.LeaseAlive(put->holder->lease));
    alive = lives && *lives;
  }
  std::optional<Holder> holder;
  if (put->holder) holder = holderOf(*put->holder);
  (void)feed(event::WriteRefused{holder, alive});
  return Fail(holder ? "not leader any more: \"" + holder->value.node + "\" holds the leader key"
                     : std::string("not leader any more: nobody holds the leader key"));
}

void Coordinator::writeFailed(const std::optional<Failure>& failure) {
  // An etcd that cannot be reached or answers nonsense fails the coordination's own calls too, which
  // tell of it; one that reads but takes no writes is told here alone.
  const bool writesAlone = failure && (failure->kind == ReplyKind::kNoSpace || failure->kind == ReplyKind::kRefused);
  std::optional<std::string> told;
  bool ended = false;
  {
    const std::scoped_lock lock(mutex_);
    // A spell runs from the first failure to the next success. The first failure fixes its text
    // and whether it is told; further failures change nothing.
    if (failure && !writeError_) {
      writeError_ = Described(*failure);
      writeErrorTold_ = writesAlone;
      if (writesAlone) told = "the memory of alerts cannot be written to " + MemoryName() + ": " + *writeError_;
      publishLocked();
    } else if (!failure && writeError_) {
      // The line about the end is printed only if the beginning was told.
      ended = writeErrorTold_;
      writeError_.reset();
      publishLocked();
    }
  }
  // Once a spell: the line, the notice, and the health reason until a write succeeds.
  if (told) {
    deps_.console.PrintError(Error("Pair: " + *told));
    deps_.notifier.CaptureExceptionAlert(kCoordinationLost, "node " + deps_.nodeName + ": " + *told);
  }
  if (ended) deps_.console.Print("Pair: the memory of alerts is written to " + MemoryName() + " again");
}

// Hands the metrics a full picture of the pair state; needs mutex_ held. One error has room, so
// the machine's own comes first, then why the node is uncoordinated, then a failing memory write.
void Coordinator::publishLocked() {
  metrics::PairHealth pair;
  pair.Role = std::string(RoleName(machine_.CurrentRole()));
  pair.Sending = machine_.MaySend();
  pair.Leader = machine_.Leader();
  pair.CoordinationError = machine_.CoordinationError();
  // Etcd may answer well and yet give this node no key it can hold: then that is why.
  if (!pair.CoordinationError && machine_.CurrentRole() == Role::kUncoordinated) {
    pair.CoordinationError = machine_.UncoordinatedWhy();
  }
  // A write error counts only while this node may send, as the memory is then its to write.
  if (!pair.CoordinationError && writeError_ && machine_.MaySend()) {
    pair.CoordinationError = "the memory of alerts cannot be written to " + MemoryName() + ": " + *writeError_;
  }
  pair.NoLiveLeader = machine_.NoLiveLeader();
  pair.DataDiffers = digestDiffers_;
  deps_.metrics.PairNow(std::move(pair));
}

std::string Coordinator::dataDigest() {
  // Looked at four times a second: the files are read again only when one of them was replaced or
  // changed.
  std::string stamp;
  for (const std::filesystem::path& path : {deps_.storage.SubscriptionsPath(), deps_.storage.SmsTemplatesPath()}) {
    struct stat st {};
    // With the second file absent the stamp reads like "1201.4096.1700000000.5;-;": inode, size,
    // seconds and nanoseconds, then the dash. A file that appears or vanishes thus changes it too.
    stamp += ::stat(path.c_str(), &st) != 0
                 ? std::string("-")
                 : std::to_string(st.st_ino) + "." + std::to_string(st.st_size) + "." +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    stamp += ";";
  }
  // The stamp was taken before the files are read: one replaced during the reading has a new stamp
  // next time and is read again.
  if (stamp != digestStamp_) {
    digestStamp_ = stamp;
    digest_ = storage::DataDigest(deps_.storage);
  }
  return digest_;
}

// A leader publishes its digest; another node compares its own with `published`. With nothing
// published there is no difference to report, and an earlier one is cleared.
void Coordinator::checkDigest(const std::optional<std::string>& published) {
  const std::string mine = dataDigest();
  std::optional<std::string> differs;
  if (CurrentRole() == Role::kLeader) {
    std::optional<etcd::Term> term;
    {
      const std::scoped_lock lock(mutex_);
      term = machine_.Term();
    }
    // Written when it changes, not at every keep-alive.
    const std::string stamp = std::to_string(term ? term->createRevision : 0) + " " + mine;
    std::optional<int64_t> revision;
    // The stamp begins with the term's create revision, so a new leadership writes the digest
    // again though the data is the same: "41 ab" becomes "57 ab". It is remembered after a
    // successful put alone, so a failed one is tried again next round.
    if (term && stamp != publishedDigest_ && guardedPut(keys_.digest, mine, revision)) publishedDigest_ = stamp;
  } else if (published && *published != mine) {
    differs = "the subscriptions or templates of this node differ from the leader's";
  }
  bool changed = false;
  {
    const std::scoped_lock lock(mutex_);
    changed = differs != digestDiffers_;
    digestDiffers_ = differs;
    if (changed) publishLocked();
  }
  // Rounds of a standby come several times a second, so a lasting difference is told once, when it
  // begins, and once more when it ends.
  if (!changed) return;
  if (differs) {
    deps_.console.PrintError(Error("Pair: " + *differs + ": copy them from the leader, or the two nodes text differently"));
    deps_.notifier.CaptureExceptionAlert(kDataDiffers, "node " + deps_.nodeName + ": " + *differs);
  } else {
    deps_.console.Print("Pair: the subscriptions and templates match the leader's");
  }
}

}  // namespace kelvaro::server::pair

#include "server/pair/coordinator.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/json.h"
#include "storage/digest.h"

namespace kelvaro::server::pair {
namespace {

constexpr std::string_view kCoordinationLost = "Kelvaro - Coordination lost";
constexpr std::string_view kDataDiffers = "Kelvaro - Subscriptions differ from the leader's";

// How often a standby looks at the leader key: often enough that a resignation is taken over well
// within two seconds.
constexpr std::chrono::milliseconds kStandbyPeriod{250};

std::string leaderValue(const std::string& node, const std::string& endpoint) {
  return json::Encode(json::OrderedJson{{"node", node}, {"endpoint", endpoint}});
}

// The node name and endpoint in a leader key's value; the value itself as the name when it is not
// one of ours.
std::pair<std::string, std::string> readLeaderValue(const std::string& value) {
  const auto parsed = json::Parse(value);
  if (!parsed || !parsed->is_object()) return {value, ""};
  std::string node = value, endpoint;
  (void)json::ReadString(*parsed, "node", node);
  (void)json::ReadString(*parsed, "endpoint", endpoint);
  return {node, endpoint};
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kStandby: return "standby";
    case Role::kLeader: return "leader";
    case Role::kUncoordinated: return "leader without coordination";
  }
  return "";
}

Coordinator::Coordinator(const CoordinatorDeps& deps)
    : deps_(deps),
      lease_(deps.settings.LeaderLease()),
      client_(deps.rest, deps.settings.EtcdEndpoints(),
              deps.settings.EtcdUserName().empty()
                  ? std::nullopt
                  : std::optional(etcd::Credentials{deps.settings.EtcdUserName(), deps.settings.EtcdPassword()}),
              etcd::kDefaultRequestTimeout, etcd::TlsFilesOf(deps.settings)),
      election_(client_, deps.settings.ClusterName()),
      value_(leaderValue(deps.nodeName, deps.endpointUrl)),
      leaderHeard_(std::chrono::steady_clock::now()) {
  const std::scoped_lock lock(mutex_);
  publishLocked();
}

void Coordinator::publishLocked() {
  deps_.metrics.PairNow(std::string(RoleName(role_)), leaderName_, lostWhy_, digestDiffers_);
}

Coordinator::~Coordinator() {
  stop_.request_stop();
  roleChanged_.notify_all();
  if (task_.joinable()) task_.join();
}

Result<void> Coordinator::Start() {
  deps_.console.Print("Pair node " + deps_.nodeName + " of cluster " + deps_.settings.ClusterName() +
                      ": campaigning for the leader key " + election_.LeaderKey());
  if (!deps_.settings.StateFile().empty()) {
    deps_.console.Print("STATE_FILE is not used in a pair: the memory of alerts lives in " + MemoryName());
  }
  auto started = deps_.tasks.Start([this] { run(stop_.get_token()); });
  if (!started) return std::unexpected(started.error());
  task_ = std::move(*started);
  return {};
}

void Coordinator::Resign() {
  stop_.request_stop();
  roleChanged_.notify_all();
  if (task_.joinable()) task_.join();
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    term = term_;
    term_.reset();
    role_ = Role::kStandby;
  }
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
  return role_;
}

std::optional<uint64_t> Coordinator::AwaitLeading(std::chrono::nanoseconds wait, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  roleChanged_.wait_for(lock, stop, wait, [this] { return role_ != Role::kStandby; });
  if (role_ == Role::kStandby) return std::nullopt;
  return leadership_;
}

std::string Coordinator::MemoryName() const { return "etcd key " + election_.Key("memory"); }

std::expected<state::AlertMemory, state::ReadFailure> Coordinator::ReadMemory() {
  std::optional<std::string> text;
  if (CurrentRole() == Role::kLeader) {
    auto read = counted(client_.Range(etcd::OneKey(election_.Key("memory"))));
    if (read) {
      if (read->kvs.empty()) {
        return std::unexpected(state::ReadFailure{state::ReadProblem::kMissing, Error(MemoryName() + " does not exist")});
      }
      text = read->kvs.front().value;
    }
  }
  if (!text) {
    const std::scoped_lock lock(mutex_);
    text = memoryCopy_;
  }
  if (!text) {
    return std::unexpected(state::ReadFailure{state::ReadProblem::kMissing, Error("no copy of " + MemoryName())});
  }
  auto memory = state::DecodeAlertMemory(*text);
  if (!memory) {
    return std::unexpected(state::ReadFailure{state::ReadProblem::kUnusable, Error(MemoryName() + ": " + memory.error().Message())});
  }
  return std::move(*memory);
}

Result<void> Coordinator::WriteMemory(const state::AlertMemory& memory) {
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    term = term_;
  }
  if (!term) return Fail("this node holds no leader key, so " + MemoryName() + " is not written");
  const std::string text = state::EncodeAlertMemory(memory);
  auto wrote = counted(election_.GuardedPut(*term, "memory", text));
  if (wrote) {
    const std::scoped_lock lock(mutex_);
    memoryCopy_ = text;
    return {};
  }
  if (wrote.error().Kind() == etcd::ErrorKind::kNotLeader) {
    // Deposed: not one more SMS from this node.
    {
      const std::scoped_lock lock(mutex_);
      term_.reset();
    }
    become(Role::kStandby, "another node holds the leader key: " + wrote.error().Message());
  } else {
    lost(wrote.error());
  }
  return std::unexpected(wrote.error().AsError());
}

void Coordinator::CountUncoordinated(size_t recipients) { deps_.metrics.UncoordinatedSms(recipients); }

template <class T>
etcd::EtcdResult<T> Coordinator::counted(etcd::EtcdResult<T> result) {
  deps_.metrics.EtcdRequest(result ? metrics::Outcome::kOk : metrics::Outcome::kFailed);
  return result;
}

void Coordinator::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::chrono::nanoseconds wait = kStandbyPeriod;
    switch (CurrentRole()) {
      case Role::kStandby:
        standbyStep();
        break;
      case Role::kLeader:
        leaderStep();
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(lease_) / 3;
        break;
      case Role::kUncoordinated:
        uncoordinatedStep();
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(lease_) / 3;
        break;
    }
    // A leader that lost its key waits no longer.
    std::unique_lock lock(mutex_);
    const Role before = role_;
    roleChanged_.wait_for(lock, stop, wait, [&] { return role_ != before; });
  }
}

void Coordinator::standbyStep() {
  auto seen = counted(client_.Range(etcd::WithPrefix(election_.Key(""))));
  if (!seen) {
    lost(seen.error());
    // Cut off from etcd, the standby asks the leader itself before it takes over.
    if (leaderAnswers()) {
      const std::scoped_lock lock(mutex_);
      leaderHeard_ = std::chrono::steady_clock::now();
      return;
    }
    bool overdue = false;
    {
      const std::scoped_lock lock(mutex_);
      overdue = std::chrono::steady_clock::now() - leaderHeard_ >= lease_;
    }
    if (overdue) become(Role::kUncoordinated, "neither etcd nor the leader answered for a lease length");
    return;
  }
  regained();
  std::optional<etcd::KeyValue> leader;
  std::optional<std::string> digest;
  for (const etcd::KeyValue& kv : seen->kvs) {
    if (kv.key == election_.LeaderKey()) leader = kv;
    if (kv.key == election_.Key("memory")) {
      const std::scoped_lock lock(mutex_);
      memoryCopy_ = kv.value;
    }
    if (kv.key == election_.Key("digest")) digest = kv.value;
  }
  if (leader) {
    const auto [name, endpoint] = readLeaderValue(leader->value);
    {
      const std::scoped_lock lock(mutex_);
      leaderHeard_ = std::chrono::steady_clock::now();
      leaderEndpoint_ = endpoint;
    }
    leaderNow(name);
    checkDigest(digest);
    return;
  }
  auto campaign = counted(election_.Campaign(value_, lease_));
  if (!campaign) {
    lost(campaign.error());
    return;
  }
  if (!campaign->won) {
    leaderNow(readLeaderValue(campaign->holder.value).first);
    return;
  }
  {
    const std::scoped_lock lock(mutex_);
    term_ = campaign->term;
  }
  become(Role::kLeader, "won the leader key " + election_.LeaderKey());
  leaderNow(deps_.nodeName);
  checkDigest(std::nullopt);
}

void Coordinator::leaderStep() {
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    term = term_;
  }
  if (!term) return;
  auto kept = counted(election_.KeepAlive(*term));
  if (!kept) {
    if (kept.error().Kind() == etcd::ErrorKind::kNotLeader) {
      {
        const std::scoped_lock lock(mutex_);
        term_.reset();
      }
      become(Role::kStandby, "the leader key's lease ended: " + kept.error().Message());
      return;
    }
    lost(kept.error());
    return;
  }
  regained();
  checkDigest(std::nullopt);
}

void Coordinator::uncoordinatedStep() {
  auto holder = counted(election_.Leader());
  if (!holder) {
    lost(holder.error());
    return;
  }
  regained();
  std::optional<etcd::Term> term;
  {
    const std::scoped_lock lock(mutex_);
    term = term_;
  }
  if (*holder && term && (*holder)->createRevision == term->createRevision) {
    become(Role::kLeader, "etcd answers again and the leader key is still this node's");
    return;
  }
  if (*holder) {
    // Another node leads: this one stops at once.
    {
      const std::scoped_lock lock(mutex_);
      term_.reset();
    }
    leaderNow(readLeaderValue((*holder)->value).first);
    become(Role::kStandby, "etcd answers again and " + readLeaderValue((*holder)->value).first + " holds the leader key");
    return;
  }
  auto campaign = counted(election_.Campaign(value_, lease_));
  if (!campaign) {
    lost(campaign.error());
    return;
  }
  if (!campaign->won) {
    {
      const std::scoped_lock lock(mutex_);
      term_.reset();
    }
    leaderNow(readLeaderValue(campaign->holder.value).first);
    become(Role::kStandby, "etcd answers again and another node won the leader key");
    return;
  }
  {
    const std::scoped_lock lock(mutex_);
    term_ = campaign->term;
  }
  // Still the same leadership to the observer: its memory is the latest there is.
  become(Role::kLeader, "etcd answers again and this node won the leader key");
  leaderNow(deps_.nodeName);
}

void Coordinator::become(Role role, const std::string& why) {
  {
    const std::scoped_lock lock(mutex_);
    if (role_ == role) return;
    const bool anew = role_ == Role::kStandby;
    role_ = role;
    if (anew) ++leadership_;
    deps_.metrics.LeaderChanged();
  }
  roleChanged_.notify_all();
  deps_.console.Print("Pair: this node is now " + std::string(RoleName(role)) + ": " + why);
  if (role == Role::kUncoordinated) {
    deps_.notifier.CaptureExceptionAlert(kCoordinationLost, "node " + deps_.nodeName + " sends without coordination: " + why);
  }
  const std::scoped_lock lock(mutex_);
  if (role != Role::kStandby) leaderName_ = deps_.nodeName;
  publishLocked();
}

void Coordinator::lost(const etcd::EtcdError& error) {
  const bool refused = error.Kind() == etcd::ErrorKind::kAuthFailed || error.Kind() == etcd::ErrorKind::kAuthInvalid;
  const std::string why = std::string(refused ? "etcd refuses this node's login: " : "etcd cannot be reached: ") +
                          error.Message();
  Role role;
  {
    const std::scoped_lock lock(mutex_);
    role = role_;
    if (lostWhy_) return;
    lostWhy_ = why;
    publishLocked();
  }
  // Once a spell: the line, the notice, and the health reason until etcd answers again.
  deps_.console.PrintError(Error("Pair: " + why));
  if (role == Role::kLeader) {
    become(Role::kUncoordinated, why);
  } else {
    deps_.notifier.CaptureExceptionAlert(kCoordinationLost, "node " + deps_.nodeName + " (" +
                                                                std::string(RoleName(role)) + "): " + why);
  }
}

void Coordinator::regained() {
  {
    const std::scoped_lock lock(mutex_);
    if (!lostWhy_) return;
    lostWhy_.reset();
    publishLocked();
  }
  deps_.console.Print("Pair: etcd answers again");
}

void Coordinator::leaderNow(const std::string& name) {
  const std::scoped_lock lock(mutex_);
  if (leaderName_ == name) return;
  leaderName_ = name;
  publishLocked();
}

bool Coordinator::leaderAnswers() {
  std::string endpoint;
  {
    const std::scoped_lock lock(mutex_);
    endpoint = leaderEndpoint_;
  }
  if (endpoint.empty()) return false;
  auto request = restapi::NewRequest("GET", endpoint + "/healthz");
  if (!request) return false;
  request->direct = true;
  // Well within a lease: a leader host that is gone must not hold the standby up.
  request->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(lease_) / 2;
  // Any answer is a sign of life: a leader without coordination answers 503.
  return deps_.rest.Send(restapi::WithDefaultHeaders(*request)).has_value();
}

std::string Coordinator::dataDigest() {
  // Looked at four times a second: the files are read again only when one of them was replaced or
  // changed.
  std::string stamp;
  for (const std::filesystem::path& path : {deps_.storage.SubscriptionsPath(), deps_.storage.SmsTemplatesPath()}) {
    struct stat st {};
    stamp += ::stat(path.c_str(), &st) != 0
                 ? std::string("-")
                 : std::to_string(st.st_ino) + "." + std::to_string(st.st_size) + "." +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    stamp += ";";
  }
  if (stamp != digestStamp_) {
    digestStamp_ = stamp;
    digest_ = storage::DataDigest(deps_.storage);
  }
  return digest_;
}

void Coordinator::checkDigest(const std::optional<std::string>& published) {
  const std::string mine = dataDigest();
  std::optional<std::string> differs;
  if (CurrentRole() == Role::kLeader) {
    std::optional<etcd::Term> term;
    {
      const std::scoped_lock lock(mutex_);
      term = term_;
    }
    // Written when it changes, not at every keep-alive.
    const std::string published = std::to_string(term ? term->createRevision : 0) + " " + mine;
    if (term && published != publishedDigest_ && counted(election_.GuardedPut(*term, "digest", mine))) {
      publishedDigest_ = published;
    }
  } else if (published && *published != mine) {
    differs = "the subscriptions or templates of this node differ from the leader's";
  }
  bool changed = false;
  {
    const std::scoped_lock lock(mutex_);
    changed = differs != digestDiffers_;
    digestDiffers_ = differs;
  }
  if (!changed) return;
  if (differs) {
    deps_.console.PrintError(Error("Pair: " + *differs + ": copy them from the leader, or the two nodes text differently"));
    deps_.notifier.CaptureExceptionAlert(kDataDiffers, "node " + deps_.nodeName + ": " + *differs);
  } else {
    deps_.console.Print("Pair: the subscriptions and templates match the leader's");
  }
  const std::scoped_lock lock(mutex_);
  publishLocked();
}

}  // namespace kelvaro::server::pair

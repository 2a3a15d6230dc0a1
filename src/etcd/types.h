#pragma once

// What the etcd client sends and gets back, as plain data. Keys and values are raw bytes in
// std::string; the wire's base64 and int64-as-text stay inside the package.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace kelvaro::etcd {

// What kind of failure an etcd call met, so that the caller can act on it without reading text.
enum class ErrorKind {
  kUnavailable,    // no endpoint answered, or the cluster has no leader or timed out: try again later
  kCompacted,      // a revision asked for was compacted away
  kLeaseNotFound,  // the lease expired or was revoked
  kAuthInvalid,    // the token was missing, invalid or expired
  kAuthFailed,     // the user name or password was refused
  kNotLeader,      // the election's leader key is no longer ours (see Election)
  kMalformed,      // the reply could not be read
  kOther,          // any other error etcd reported
};

// An etcd failure: its kind and the text to show, such as "etcdserver: requested lease not found".
class EtcdError {
 public:
  EtcdError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  // The text alone, for code that handles every failure alike.
  Error AsError() const { return Error(message_); }

  friend bool operator==(const EtcdError&, const EtcdError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
using EtcdResult = std::expected<T, EtcdError>;

inline std::unexpected<EtcdError> FailWith(ErrorKind kind, std::string message) {
  return std::unexpected(EtcdError(kind, std::move(message)));
}

// The header of every reply. Member and cluster ids are unsigned 64-bit; revisions are signed.
struct Header {
  uint64_t clusterId = 0;
  uint64_t memberId = 0;
  int64_t revision = 0;  // the store's revision when the request was served
  uint64_t raftTerm = 0;
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;  // 1 when created, one more with each put
  int64_t lease = 0;    // 0: no lease

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// A key, or the range [key, rangeEnd). An empty rangeEnd: the key alone.
struct RangeRequest {
  std::string key;
  std::string rangeEnd;
  int64_t revision = 0;  // 0: the latest
  int64_t limit = 0;     // 0: no limit
  bool keysOnly = false;  // the keys and their revisions without their values
};

struct PutRequest {
  std::string key;
  std::string value;
  int64_t lease = 0;  // 0: no lease
  bool prevKv = false;
};

struct DeleteRequest {
  std::string key;
  std::string rangeEnd;  // empty: the key alone
  bool prevKv = false;
};

// The end of the range of every key that starts with `prefix` ("/a/" gives "/a0"); "\0" (every
// key) for an empty prefix or one of 0xff bytes alone.
std::string PrefixEnd(std::string_view prefix);
RangeRequest OneKey(std::string key);
RangeRequest WithPrefix(std::string prefix);

struct RangeResult {
  Header header;
  std::vector<KeyValue> kvs;
  int64_t count = 0;  // how many keys the range holds, even beyond the limit
  bool more = false;  // the limit cut the list short
};

struct PutResult {
  Header header;
  std::optional<KeyValue> prevKv;  // with prevKv asked and the key there before
};

struct DeleteResult {
  Header header;
  int64_t deleted = 0;
  std::vector<KeyValue> prevKvs;
};

// One test of a transaction on a key's field. A missing key has create_revision, mod_revision,
// version and lease 0, and fails every value test.
struct Compare {
  enum class Target { kCreateRevision, kModRevision, kVersion, kValue, kLease };
  enum class Relation { kEqual, kNotEqual, kGreater, kLess };

  std::string key;
  Target target = Target::kCreateRevision;
  Relation relation = Relation::kEqual;
  int64_t number = 0;  // for every target but kValue
  std::string value;   // for kValue

  static Compare CreateRevision(std::string key, Relation relation, int64_t revision);
  static Compare ModRevision(std::string key, Relation relation, int64_t revision);
  static Compare Version(std::string key, Relation relation, int64_t version);
  static Compare Lease(std::string key, Relation relation, int64_t lease);
  static Compare Value(std::string key, Relation relation, std::string value);
};

using Operation = std::variant<RangeRequest, PutRequest, DeleteRequest>;
// The reply to an Operation, of the matching alternative.
using OperationResult = std::variant<RangeResult, PutResult, DeleteResult>;

struct TxnRequest {
  std::vector<Compare> compares;  // all must hold for `success` to run
  std::vector<Operation> success;
  std::vector<Operation> failure;
};

struct TxnResult {
  Header header;
  bool succeeded = false;
  std::vector<OperationResult> responses;  // one per operation of the branch that ran
};

struct LeaseGrantResult {
  Header header;
  int64_t id = 0;
  std::chrono::seconds ttl{0};
};

struct LeaseKeepAliveResult {
  Header header;
  int64_t id = 0;
  // The lease's new time to live; 0 when the lease is gone (expired or revoked).
  std::chrono::seconds ttl{0};
};

struct LeaseTimeToLiveResult {
  Header header;
  int64_t id = 0;
  // What is left of the lease's time; below 0 when the lease is gone (expired, revoked, or never was).
  std::chrono::seconds ttl{0};
  std::chrono::seconds grantedTtl{0};
};

struct StatusResult {
  Header header;
  std::string version;  // the server's, "3.4.23"
  uint64_t leader = 0;  // the member id of the leader; 0 when there is none
  uint64_t raftTerm = 0;
  uint64_t raftIndex = 0;
  int64_t dbSize = 0;  // bytes
};

}  // namespace kelvaro::etcd

#pragma once

// Readers of etcd's gateway replies: pure functions from the reply's status and body to the result
// or an EtcdError. An error reply ({"error": ..., "code": N, "message": ...}, or the streaming
// form {"error": {"grpc_code": N, "message": ...}}) gives etcd's message with its kind, whatever
// the status; anything unreadable (not JSON, wrong types, numbers out of range, bad base64) is
// kMalformed with a text that says what and where, and so is a reply without a member that etcd
// always sends (the header; in a keep-alive the result and its ID; a granted lease's ID and TTL)
// or with a revision or lease id out of range: nonsense never reads as a failed transaction or a
// lease that ended. None of them throws.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "etcd/types.h"

namespace kelvaro::etcd {

// The deepest nesting a reply may have; etcd's own go four levels deep at most.
inline constexpr size_t kMaxReplyDepth = 16;
// The largest revision (and count of keys or writes) a reply may give. etcd counts revisions from 1,
// one per write: at a million writes a second it would take 285 years to get here, so anything
// larger is forged or corrupt, and stays far from the end of int64 where adding to it would overflow.
inline constexpr int64_t kMaxRevision = int64_t{1} << 53;
// The largest lease id a reply may give. etcd makes its ids from 63 bits; the all-ones id is the
// one a forger picks and the one a counter that went wrong reaches, so it is refused too.
inline constexpr int64_t kMaxLeaseId = std::numeric_limits<int64_t>::max() - 1;
// The longest time to live of a lease, in seconds: etcd's own limit.
inline constexpr int64_t kMaxLeaseTtl = 9'000'000'000;

// The kind of an error etcd reported with gRPC status `code` and `message`.
ErrorKind ClassifyError(int64_t code, std::string_view message);

// The failure that a reply of HTTP `status` other than 200 stands for: etcd's error when the body
// is one, else the status itself (5xx unavailable, others kOther).
EtcdError DecodeFailure(int status, std::string_view body);

// The readers of status 200 bodies, one per call.
[[nodiscard]] EtcdResult<RangeResult> DecodeRange(std::string_view body);
[[nodiscard]] EtcdResult<PutResult> DecodePut(std::string_view body);
[[nodiscard]] EtcdResult<DeleteResult> DecodeDeleteRange(std::string_view body);
[[nodiscard]] EtcdResult<TxnResult> DecodeTxn(std::string_view body);
[[nodiscard]] EtcdResult<LeaseGrantResult> DecodeLeaseGrant(std::string_view body);
// The keep-alive reply, which the gateway wraps as one message of a stream: {"result": {...}}.
[[nodiscard]] EtcdResult<LeaseKeepAliveResult> DecodeLeaseKeepAlive(std::string_view body);
// The time-to-live reply; kMalformed without the lease's ID.
[[nodiscard]] EtcdResult<LeaseTimeToLiveResult> DecodeLeaseTimeToLive(std::string_view body);
// A reply that carries only its header (lease revoke, among others).
[[nodiscard]] EtcdResult<Header> DecodeHeaderOnly(std::string_view body);
// The token of an authenticate reply; never empty.
[[nodiscard]] EtcdResult<std::string> DecodeAuthenticate(std::string_view body);
[[nodiscard]] EtcdResult<StatusResult> DecodeStatus(std::string_view body);

}  // namespace kelvaro::etcd

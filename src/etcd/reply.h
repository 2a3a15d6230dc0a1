#pragma once

// Readers of etcd's gateway replies: pure functions from the reply's status and body to the result
// or an EtcdError. An error reply ({"error": ..., "code": N, "message": ...}, or the streaming
// form {"error": {"grpc_code": N, "message": ...}}) gives etcd's message with its kind, whatever
// the status; anything unreadable (not JSON, wrong types, numbers out of range, bad base64) is
// kMalformed with a text that says what and where. None of them throws.

#include <string>
#include <string_view>

#include "etcd/types.h"

namespace kelvaro::etcd {

// The deepest nesting a reply may have; etcd's own go four levels deep at most.
inline constexpr size_t kMaxReplyDepth = 16;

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

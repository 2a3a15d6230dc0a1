#include "etcd/reply.h"

#include <charconv>
#include <limits>
#include <type_traits>

#include "common/json.h"
#include "common/base64.h"

namespace kelvaro::etcd {
namespace {

using json::Json;

// gRPC status codes that etcd's errors carry.
constexpr int64_t kCodeDeadlineExceeded = 4;
constexpr int64_t kCodeNotFound = 5;
constexpr int64_t kCodeOutOfRange = 11;
constexpr int64_t kCodeUnavailable = 14;
constexpr int64_t kCodeUnauthenticated = 16;

std::unexpected<EtcdError> malformed(std::string detail) {
  return FailWith(ErrorKind::kMalformed, "etcd reply: " + std::move(detail));
}

// A value as the error text shows it: JSON, cut short when long.
std::string shown(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// A signed or unsigned 64-bit integer at `where`, written as decimal text (the gateway's form) or
// as a JSON integer. A missing member or null reads as 0.
template <class Int>
Result<Int> readInteger(const Json& object, std::string_view key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return Int{0};
  const Json& value = *found;
  const std::string kind = std::is_signed_v<Int> ? "a 64-bit integer" : "an unsigned 64-bit integer";
  Int out{};
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Fail(where + ": " + shown(value) + " is not " + kind);
    }
    return out;
  }
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return Fail(where + ": " + shown(value) + " is not " + kind);
    return static_cast<Int>(n);
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n < 0 && !std::is_signed_v<Int>) return Fail(where + ": " + shown(value) + " is not " + kind);
    return static_cast<Int>(n);
  }
  return Fail(where + ": " + shown(value) + " is not " + kind);
}

// Whether a member must be there. etcd's gateway leaves out every member at its zero value (a
// failed transaction has no "succeeded", a lease that is gone no "TTL", an empty range no "kvs" or
// "count"), so only members that are never zero in a true reply are kRequired: the header and its
// revision (etcd counts revisions from 1), a key's name, revisions and version, a lease's id.
enum class Need { kOptional, kRequired };

// Reads a reply into its parts; the first error stops it, and stays.
class Reader {
 public:
  std::string where(std::string_view path, std::string_view key) const {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
  }

  const Json* member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  }

  template <class Int>
  Int integer(const Json& object, std::string_view key, std::string_view path) {
    if (error) return 0;
    auto value = readInteger<Int>(object, key, where(path, key));
    if (!value) {
      error = value.error().Message();
      return 0;
    }
    return *value;
  }

  // Whether `key` is there (not null), or, when it must be and is not, an error.
  bool present(const Json& object, std::string_view key, std::string_view path, Need need) {
    if (error) return false;
    if (member(object, key) != nullptr) return true;
    if (need == Need::kRequired) error = where(path, key) + ": none given";
    return false;
  }

  // An integer from `least` to `most`; 0 when it is absent and may be.
  int64_t bounded(const Json& object, std::string_view key, std::string_view path, Need need, int64_t least,
                  int64_t most) {
    if (!present(object, key, path, need)) return 0;
    const int64_t n = integer<int64_t>(object, key, path);
    if (!error && (n < least || n > most)) {
      error = where(path, key) + ": " + std::to_string(n) + " is out of range (" + std::to_string(least) + " to " +
              std::to_string(most) + ")";
    }
    return n;
  }

  // A count of keys or writes.
  int64_t count(const Json& object, std::string_view key, std::string_view path) {
    return bounded(object, key, path, Need::kOptional, 0, kMaxRevision);
  }
  int64_t revision(const Json& object, std::string_view key, std::string_view path, Need need) {
    return bounded(object, key, path, need, 1, kMaxRevision);
  }
  int64_t leaseId(const Json& object, std::string_view key, std::string_view path, Need need) {
    return bounded(object, key, path, need, 1, kMaxLeaseId);
  }

  bool boolean(const Json& object, std::string_view key, std::string_view path) {
    const Json* value = member(object, key);
    if (error || value == nullptr) return false;
    if (!value->is_boolean()) {
      error = where(path, key) + ": " + shown(*value) + " is not a boolean";
      return false;
    }
    return value->get<bool>();
  }

  std::string text(const Json& object, std::string_view key, std::string_view path) {
    const Json* value = member(object, key);
    if (error || value == nullptr) return "";
    if (!value->is_string()) {
      error = where(path, key) + ": " + shown(*value) + " is not a string";
      return "";
    }
    return value->get_ref<const std::string&>();
  }

  std::string bytes(const Json& object, std::string_view key, std::string_view path) {
    const std::string encoded = text(object, key, path);
    if (error) return "";
    auto decoded = Base64Decode(encoded);
    if (!decoded) {
      error = where(path, key) + ": " + shown(Json(encoded)) + " is not base64";
      return "";
    }
    return std::move(*decoded);
  }

  // The object at `key`, or null when it is missing; another type is an error.
  const Json* object(const Json& parent, std::string_view key, std::string_view path) {
    const Json* value = member(parent, key);
    if (error || value == nullptr) return nullptr;
    if (!value->is_object()) {
      error = where(path, key) + ": " + shown(*value) + " is not an object";
      return nullptr;
    }
    return value;
  }

  // The elements of the array at `key`; empty when it is missing.
  std::vector<const Json*> array(const Json& parent, std::string_view key, std::string_view path) {
    std::vector<const Json*> out;
    const Json* value = member(parent, key);
    if (error || value == nullptr) return out;
    if (!value->is_array()) {
      error = where(path, key) + ": " + shown(*value) + " is not an array";
      return out;
    }
    for (const Json& element : *value) out.push_back(&element);
    return out;
  }

  // Every reply of etcd has a header with the store's revision; the replies nested in a
  // transaction carry one with the revision alone.
  Header header(const Json& reply, std::string_view path, Need need) {
    Header out;
    const std::string at = where(path, "header");
    if (!present(reply, "header", path, need)) return out;
    const Json* h = object(reply, "header", path);
    if (h == nullptr) return out;
    out.clusterId = integer<uint64_t>(*h, "cluster_id", at);
    out.memberId = integer<uint64_t>(*h, "member_id", at);
    out.revision = revision(*h, "revision", at, Need::kRequired);
    out.raftTerm = integer<uint64_t>(*h, "raft_term", at);
    return out;
  }

  KeyValue keyValue(const Json& value, const std::string& path) {
    KeyValue out;
    if (error) return out;
    if (!value.is_object()) {
      error = path + ": " + shown(value) + " is not an object";
      return out;
    }
    if (present(value, "key", path, Need::kRequired)) out.key = bytes(value, "key", path);
    out.value = bytes(value, "value", path);  // absent when empty
    out.createRevision = revision(value, "create_revision", path, Need::kRequired);
    out.modRevision = revision(value, "mod_revision", path, Need::kRequired);
    out.version = bounded(value, "version", path, Need::kRequired, 1, kMaxRevision);
    out.lease = leaseId(value, "lease", path, Need::kOptional);  // absent: no lease
    return out;
  }

  std::vector<KeyValue> keyValues(const Json& parent, std::string_view key, std::string_view path) {
    std::vector<KeyValue> out;
    const std::string at = where(path, key);
    const std::vector<const Json*> elements = array(parent, key, path);
    for (size_t i = 0; i < elements.size() && !error; ++i) {
      out.push_back(keyValue(*elements[i], at + "[" + std::to_string(i) + "]"));
    }
    return out;
  }

  RangeResult range(const Json& reply, std::string_view path, Need needHeader) {
    RangeResult out;
    out.header = header(reply, path, needHeader);
    out.kvs = keyValues(reply, "kvs", path);
    out.count = count(reply, "count", path);
    out.more = boolean(reply, "more", path);
    return out;
  }

  PutResult put(const Json& reply, std::string_view path, Need needHeader) {
    PutResult out;
    out.header = header(reply, path, needHeader);
    if (const Json* prev = member(reply, "prev_kv"); prev != nullptr && !error) {
      out.prevKv = keyValue(*prev, where(path, "prev_kv"));
    }
    return out;
  }

  DeleteResult deleteRange(const Json& reply, std::string_view path, Need needHeader) {
    DeleteResult out;
    out.header = header(reply, path, needHeader);
    out.deleted = count(reply, "deleted", path);
    out.prevKvs = keyValues(reply, "prev_kvs", path);
    return out;
  }

  std::optional<std::string> error;
};

// etcd's error in `reply`, when it is one.
std::optional<EtcdError> errorOf(const Json& reply) {
  const auto error = reply.find("error");
  if (error == reply.end() || error->is_null()) return std::nullopt;
  // The streaming form nests the fields in "error"; the plain form has them beside it.
  const Json& fields = error->is_object() ? *error : reply;
  Reader reader;
  std::string message = reader.text(fields, "message", "");
  if (message.empty() && error->is_string()) message = error->get_ref<const std::string&>();
  int64_t code = reader.integer<int64_t>(fields, error->is_object() ? "grpc_code" : "code", "");
  if (reader.error) return EtcdError(ErrorKind::kMalformed, "etcd reply: error " + *reader.error);
  if (message.empty()) message = "etcd error without a message (code " + std::to_string(code) + ")";
  const ErrorKind kind = ClassifyError(code, message);
  return EtcdError(kind, std::move(message));
}

// The reply's JSON object, or the failure it reports, or why it cannot be read.
EtcdResult<Json> parseReply(std::string_view body) {
  if (json::NestingDepth(body) > kMaxReplyDepth) {
    return malformed("nested deeper than " + std::to_string(kMaxReplyDepth) + " levels");
  }
  auto parsed = json::Parse(body);
  if (!parsed) return malformed("not JSON: " + parsed.error().Message());
  if (!parsed->is_object()) return malformed("not a JSON object: " + shown(*parsed));
  if (auto error = errorOf(*parsed)) return std::unexpected(std::move(*error));
  return std::move(*parsed);
}

template <class T>
EtcdResult<T> finish(const Reader& reader, T value) {
  if (reader.error) return malformed(*reader.error);
  return value;
}

}  // namespace

ErrorKind ClassifyError(int64_t code, std::string_view message) {
  const auto says = [&](std::string_view text) { return message.find(text) != std::string_view::npos; };
  if (says("required revision has been compacted")) return ErrorKind::kCompacted;
  if (says("requested lease not found")) return ErrorKind::kLeaseNotFound;
  if (says("invalid auth token") || says("user name is empty") || code == kCodeUnauthenticated) {
    return ErrorKind::kAuthInvalid;
  }
  if (says("authentication failed")) return ErrorKind::kAuthFailed;
  if (code == kCodeUnavailable || code == kCodeDeadlineExceeded || says("no leader")) return ErrorKind::kUnavailable;
  if (code == kCodeNotFound && says("lease")) return ErrorKind::kLeaseNotFound;
  if (code == kCodeOutOfRange && says("compacted")) return ErrorKind::kCompacted;
  return ErrorKind::kOther;
}

EtcdError DecodeFailure(int status, std::string_view body) {
  if (json::NestingDepth(body) <= kMaxReplyDepth) {
    if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
      if (auto error = errorOf(*parsed)) return std::move(*error);
    }
  }
  const ErrorKind kind = status >= 500 ? ErrorKind::kUnavailable : ErrorKind::kOther;
  return EtcdError(kind, "etcd replied with HTTP status " + std::to_string(status));
}

EtcdResult<RangeResult> DecodeRange(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  RangeResult out = reader.range(*reply, "", Need::kRequired);
  return finish(reader, std::move(out));
}

EtcdResult<PutResult> DecodePut(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  PutResult out = reader.put(*reply, "", Need::kRequired);
  return finish(reader, std::move(out));
}

EtcdResult<DeleteResult> DecodeDeleteRange(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  DeleteResult out = reader.deleteRange(*reply, "", Need::kRequired);
  return finish(reader, std::move(out));
}

EtcdResult<TxnResult> DecodeTxn(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  TxnResult out;
  out.header = reader.header(*reply, "", Need::kRequired);
  // Absent when false: the header is what tells a transaction that failed from nonsense.
  out.succeeded = reader.boolean(*reply, "succeeded", "");
  const std::vector<const Json*> responses = reader.array(*reply, "responses", "");
  for (size_t i = 0; i < responses.size() && !reader.error; ++i) {
    const std::string at = "responses[" + std::to_string(i) + "]";
    const Json& response = *responses[i];
    if (!response.is_object()) {
      reader.error = at + ": " + shown(response) + " is not an object";
    } else if (const Json* range = reader.object(response, "response_range", at)) {
      out.responses.emplace_back(reader.range(*range, at + ".response_range", Need::kOptional));
    } else if (const Json* put = reader.object(response, "response_put", at)) {
      out.responses.emplace_back(reader.put(*put, at + ".response_put", Need::kOptional));
    } else if (const Json* deleted = reader.object(response, "response_delete_range", at)) {
      out.responses.emplace_back(reader.deleteRange(*deleted, at + ".response_delete_range", Need::kOptional));
    } else if (!reader.error) {
      reader.error = at + ": " + shown(response) + " is no range, put or delete response";
    }
  }
  return finish(reader, std::move(out));
}

EtcdResult<LeaseGrantResult> DecodeLeaseGrant(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  LeaseGrantResult out;
  out.header = reader.header(*reply, "", Need::kRequired);
  out.id = reader.leaseId(*reply, "ID", "", Need::kRequired);
  // A granted lease lives at least a second.
  out.ttl = std::chrono::seconds(reader.bounded(*reply, "TTL", "", Need::kRequired, 1, kMaxLeaseTtl));
  return finish(reader, std::move(out));
}

EtcdResult<LeaseKeepAliveResult> DecodeLeaseKeepAlive(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  LeaseKeepAliveResult out;
  // A lease that is gone is answered with its header and ID and no TTL: only the TTL may be absent.
  if (!reader.present(*reply, "result", "", Need::kRequired)) return finish(reader, std::move(out));
  const Json* result = reader.object(*reply, "result", "");
  if (result == nullptr) return finish(reader, std::move(out));
  out.header = reader.header(*result, "result", Need::kRequired);
  out.id = reader.leaseId(*result, "ID", "result", Need::kRequired);
  out.ttl = std::chrono::seconds(reader.bounded(*result, "TTL", "result", Need::kOptional, 0, kMaxLeaseTtl));
  return finish(reader, std::move(out));
}

EtcdResult<LeaseTimeToLiveResult> DecodeLeaseTimeToLive(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  LeaseTimeToLiveResult out;
  out.header = reader.header(*reply, "", Need::kRequired);
  // The gateway leaves out a TTL of 0, never the ID: a reply without it is about no lease at all.
  out.id = reader.leaseId(*reply, "ID", "", Need::kRequired);
  out.ttl = std::chrono::seconds(reader.bounded(*reply, "TTL", "", Need::kOptional, -1, kMaxLeaseTtl));
  out.grantedTtl = std::chrono::seconds(reader.bounded(*reply, "grantedTTL", "", Need::kOptional, 0, kMaxLeaseTtl));
  return finish(reader, std::move(out));
}

EtcdResult<Header> DecodeHeaderOnly(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  Header out = reader.header(*reply, "", Need::kRequired);
  return finish(reader, std::move(out));
}

EtcdResult<std::string> DecodeAuthenticate(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  std::string token = reader.text(*reply, "token", "");
  if (!reader.error && token.empty()) reader.error = "token: none given";
  return finish(reader, std::move(token));
}

EtcdResult<StatusResult> DecodeStatus(std::string_view body) {
  auto reply = parseReply(body);
  if (!reply) return std::unexpected(reply.error());
  Reader reader;
  StatusResult out;
  out.header = reader.header(*reply, "", Need::kRequired);
  out.version = reader.text(*reply, "version", "");
  out.leader = reader.integer<uint64_t>(*reply, "leader", "");
  out.raftTerm = reader.integer<uint64_t>(*reply, "raftTerm", "");
  out.raftIndex = reader.integer<uint64_t>(*reply, "raftIndex", "");
  out.dbSize = reader.bounded(*reply, "dbSize", "", Need::kOptional, 0, std::numeric_limits<int64_t>::max());
  return finish(reader, std::move(out));
}

}  // namespace kelvaro::etcd

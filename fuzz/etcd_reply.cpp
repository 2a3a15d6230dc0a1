// etcd's gateway replies: the same bytes as every kind of reply, as an error reply of any status,
// and as base64. Whatever the bytes, each reader gives a value or an error with a text; an error
// that etcd reported reads the same in every reader and as a failure reply; numbers that count or
// order never read below 0; and base64 is read only in the one form that is written.

#include <string>

#include "common/base64.h"
#include "etcd/reply.h"
#include "fuzz_check.h"

namespace kelvaro::etcd {
namespace {

using fuzz::Require;

// A failed read has a text, and an error that etcd reported reads as DecodeFailure reads it.
template <class T>
void checkFailure(const EtcdResult<T>& result, std::string_view body) {
  if (result) return;
  Require(!result.error().Message().empty(), "an error has a text");
  if (result.error().Kind() != ErrorKind::kMalformed) {
    Require(DecodeFailure(200, body) == result.error(), "etcd's error reads the same in every reader");
  }
}

void checkHeader(const Header& header) { Require(header.revision >= 0, "a revision is never below 0"); }

void checkKeyValue(const KeyValue& kv) {
  Require(kv.createRevision >= 0 && kv.modRevision >= 0 && kv.version >= 0, "a key's revisions and version are 0 or more");
}

void checkRange(const RangeResult& range) {
  checkHeader(range.header);
  Require(range.count >= 0, "a count is 0 or more");
  for (const KeyValue& kv : range.kvs) checkKeyValue(kv);
}

void checkReply(std::string_view body) {
  const auto range = DecodeRange(body);
  checkFailure(range, body);
  if (range) checkRange(*range);

  const auto txn = DecodeTxn(body);
  checkFailure(txn, body);
  if (txn) {
    checkHeader(txn->header);
    for (const OperationResult& response : txn->responses) {
      if (const auto* read = std::get_if<RangeResult>(&response)) checkRange(*read);
      if (const auto* deleted = std::get_if<DeleteResult>(&response)) {
        Require(deleted->deleted >= 0, "a deleted count is 0 or more");
        for (const KeyValue& kv : deleted->prevKvs) checkKeyValue(kv);
      }
    }
  }

  const auto put = DecodePut(body);
  checkFailure(put, body);
  if (put && put->prevKv) checkKeyValue(*put->prevKv);
  checkFailure(DecodeDeleteRange(body), body);

  const auto grant = DecodeLeaseGrant(body);
  checkFailure(grant, body);
  if (grant) Require(grant->id != 0 && grant->ttl.count() >= 0, "a granted lease has an id and a TTL of 0 or more");
  const auto alive = DecodeLeaseKeepAlive(body);
  checkFailure(alive, body);
  if (alive) Require(alive->ttl.count() >= 0, "a renewed lease's TTL is 0 or more");

  checkFailure(DecodeHeaderOnly(body), body);
  const auto token = DecodeAuthenticate(body);
  checkFailure(token, body);
  if (token) Require(!token->empty(), "a token is never empty");
  checkFailure(DecodeStatus(body), body);

  for (const int status : {400, 503}) {
    const EtcdError failure = DecodeFailure(status, body);
    Require(!failure.Message().empty(), "a failure reply has a text");
  }

  if (const auto decoded = Base64Decode(body)) {
    Require(Base64Encode(*decoded) == body, "base64 is read only in the form it is written");
  }
  Require(Base64Decode(Base64Encode(body)) == std::string(body), "base64 gives back the bytes it was given");
}

}  // namespace
}  // namespace kelvaro::etcd

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvaro::etcd::checkReply(kelvaro::fuzz::AsText(data, size));
  return 0;
}

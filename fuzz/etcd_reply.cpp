// etcd's gateway replies: the same bytes as every kind of reply, as an error reply of any status,
// and as base64. Whatever the bytes, each reader gives a value or an error with a text; an error
// that etcd reported reads the same in every reader and as a failure reply; a reply that reads has
// its header, revisions from 1 to kMaxRevision and lease ids from 1 to kMaxLeaseId, so that nonsense
// never reads as a failed transaction or an ended lease; and base64 is read only in the one form
// that is written.

#include <string>

#include "common/wire/base64.h"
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

bool isRevision(int64_t n) { return n >= 1 && n <= kMaxRevision; }
bool isLeaseId(int64_t n) { return n >= 1 && n <= kMaxLeaseId; }

// The header of a reply, which is always there; one nested in a transaction may be left out.
void checkHeader(const Header& header, bool nested = false) {
  Require(isRevision(header.revision) || (nested && header.revision == 0), "a reply's revision is in range");
}

void checkKeyValue(const KeyValue& kv) {
  Require(isRevision(kv.createRevision) && isRevision(kv.modRevision) && isRevision(kv.version),
          "a key's revisions and version are in range");
  Require(kv.lease == 0 || isLeaseId(kv.lease), "a key's lease is none or in range");
}

void checkRange(const RangeResult& range, bool nested = false) {
  checkHeader(range.header, nested);
  Require(range.count >= 0 && range.count <= kMaxRevision, "a count is in range");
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
      if (const auto* read = std::get_if<RangeResult>(&response)) checkRange(*read, true);
      if (const auto* deleted = std::get_if<DeleteResult>(&response)) {
        checkHeader(deleted->header, true);
        Require(deleted->deleted >= 0, "a deleted count is 0 or more");
        for (const KeyValue& kv : deleted->prevKvs) checkKeyValue(kv);
      }
    }
  }

  const auto put = DecodePut(body);
  checkFailure(put, body);
  if (put) checkHeader(put->header);
  if (put && put->prevKv) checkKeyValue(*put->prevKv);
  const auto deleted = DecodeDeleteRange(body);
  checkFailure(deleted, body);
  if (deleted) checkHeader(deleted->header);

  const auto grant = DecodeLeaseGrant(body);
  checkFailure(grant, body);
  if (grant) {
    checkHeader(grant->header);
    Require(isLeaseId(grant->id) && grant->ttl.count() >= 1, "a granted lease has an id and a TTL");
  }
  const auto alive = DecodeLeaseKeepAlive(body);
  checkFailure(alive, body);
  if (alive) {
    checkHeader(alive->header);
    Require(isLeaseId(alive->id) && alive->ttl.count() >= 0, "a renewal names its lease and a TTL of 0 or more");
  }

  const auto header = DecodeHeaderOnly(body);
  checkFailure(header, body);
  if (header) checkHeader(*header);
  const auto token = DecodeAuthenticate(body);
  checkFailure(token, body);
  if (token) Require(!token->empty(), "a token is never empty");
  const auto status = DecodeStatus(body);
  checkFailure(status, body);
  if (status) checkHeader(status->header);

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

/*
 * Turns the plain request structs into JSON objects and those into the text of a request body. The
 * builders for a range, a put and a delete serve both the single calls and the branches of a
 * transaction, so an operation is written alike in either place. Optional fields at their default
 * are left out, which etcd reads as that same default. Nothing is checked here: values go out as
 * the caller set them.
 */
#include "etcd/request.h"

#include <string_view>

#include "common/json.h"
#include "common/base64.h"

namespace kelvaro::etcd {
namespace {

using json::OrderedJson;

OrderedJson rangeJson(const RangeRequest& request) {
  OrderedJson out = {{"key", Base64Encode(request.key)}};
  if (!request.rangeEnd.empty()) out["range_end"] = Base64Encode(request.rangeEnd);
  // Only zero is left out; a negative number would be sent as it stands.
  if (request.limit != 0) out["limit"] = std::to_string(request.limit);
  if (request.revision != 0) out["revision"] = std::to_string(request.revision);
  if (request.keysOnly) out["keys_only"] = true;
  return out;
}

OrderedJson putJson(const PutRequest& request) {
  OrderedJson out = {{"key", Base64Encode(request.key)}, {"value", Base64Encode(request.value)}};
  if (request.lease != 0) out["lease"] = std::to_string(request.lease);
  if (request.prevKv) out["prev_kv"] = true;
  return out;
}

OrderedJson deleteJson(const DeleteRequest& request) {
  OrderedJson out = {{"key", Base64Encode(request.key)}};
  if (!request.rangeEnd.empty()) out["range_end"] = Base64Encode(request.rangeEnd);
  if (request.prevKv) out["prev_kv"] = true;
  return out;
}

OrderedJson compareJson(const Compare& compare) {
  // Indexed by the relation's numeric value, so the order must follow Compare::Relation: kGreater
  // is 2 and gives "GREATER". A relation added there without a name here would read past the end.
  static constexpr std::string_view kRelations[] = {"EQUAL", "NOT_EQUAL", "GREATER", "LESS"};
  OrderedJson out = {{"key", Base64Encode(compare.key)},
                     {"result", kRelations[static_cast<size_t>(compare.relation)]}};
  const std::string number = std::to_string(compare.number);
  // The target decides which one operand is sent; the struct's other operand is ignored. A zero
  // number is written too, since create_revision "0" is how a transaction tests that a key is
  // missing.
  switch (compare.target) {
    case Compare::Target::kCreateRevision:
      out["target"] = "CREATE";
      out["create_revision"] = number;
      break;
    case Compare::Target::kModRevision:
      out["target"] = "MOD";
      out["mod_revision"] = number;
      break;
    case Compare::Target::kVersion:
      out["target"] = "VERSION";
      out["version"] = number;
      break;
    case Compare::Target::kLease:
      out["target"] = "LEASE";
      out["lease"] = number;
      break;
    case Compare::Target::kValue:
      out["target"] = "VALUE";
      out["value"] = Base64Encode(compare.value);
      break;
  }
  return out;
}

OrderedJson operationsJson(const std::vector<Operation>& operations) {
  // Made an array from the start, so that a branch without operations is still written as an empty
  // list.
  OrderedJson out = OrderedJson::array();
  // Each operation becomes an object whose single member name tells etcd its kind. The order is
  // kept, as the responses are matched to operations by position.
  for (const Operation& operation : operations) {
    if (const auto* range = std::get_if<RangeRequest>(&operation)) {
      out.push_back({{"request_range", rangeJson(*range)}});
    } else if (const auto* put = std::get_if<PutRequest>(&operation)) {
      out.push_back({{"request_put", putJson(*put)}});
    } else {
      // The last alternative is assumed, not tested: with a fourth type in Operation, std::get
      // would throw here.
      out.push_back({{"request_delete_range", deleteJson(std::get<DeleteRequest>(operation))}});
    }
  }
  return out;
}

}  // namespace

std::string EncodeRange(const RangeRequest& request) { return json::Encode(rangeJson(request)); }
std::string EncodePut(const PutRequest& request) { return json::Encode(putJson(request)); }
std::string EncodeDeleteRange(const DeleteRequest& request) { return json::Encode(deleteJson(request)); }

std::string EncodeTxn(const TxnRequest& request) {
  OrderedJson compares = OrderedJson::array();
  for (const Compare& compare : request.compares) compares.push_back(compareJson(compare));
  return json::Encode({{"compare", std::move(compares)},
                       {"success", operationsJson(request.success)},
                       {"failure", operationsJson(request.failure)}});
}

// ID "0" leaves the choice of the lease id to etcd. The time goes as whole seconds in text: two
// minutes give "120".
std::string EncodeLeaseGrant(std::chrono::seconds ttl) {
  return json::Encode({{"TTL", std::to_string(ttl.count())}, {"ID", "0"}});
}

std::string EncodeLeaseId(int64_t id) { return json::Encode({{"ID", std::to_string(id)}}); }

// Unlike keys and values, both words go as plain JSON strings, since etcd declares them as text
// and not bytes.
std::string EncodeAuthenticate(std::string_view name, std::string_view password) {
  return json::Encode({{"name", std::string(name)}, {"password", std::string(password)}});
}

}  // namespace kelvaro::etcd

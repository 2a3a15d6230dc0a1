#pragma once

// The JSON bodies of the requests to etcd's gateway: keys and values in base64, 64-bit numbers as
// decimal text. Pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "etcd/types.h"

namespace kelvaro::etcd {

std::string EncodeRange(const RangeRequest& request);
std::string EncodePut(const PutRequest& request);
std::string EncodeDeleteRange(const DeleteRequest& request);
std::string EncodeTxn(const TxnRequest& request);
std::string EncodeLeaseGrant(std::chrono::seconds ttl);
// The body of a keep-alive, a revoke and a time-to-live question: the lease's id.
std::string EncodeLeaseId(int64_t id);
std::string EncodeAuthenticate(std::string_view name, std::string_view password);

}  // namespace kelvaro::etcd

#pragma once

// The TurboSMS gateway's replies, decoded from their text. Each decoder returns the JSON reader's or
// the field reader's error for a body that is not the expected document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvaro::restapi::smsapi::turbosms {

// One recipient's record in a send reply.
struct messageResult {
  std::string Phone;
  std::string MessageId;
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
};

// The reply to a send.
struct sendResponse {
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
  std::vector<messageResult> ResponseResult;
};

// The reply to a balance request; Balance is 0 when the reply holds none.
struct responseBalance {
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
  double Balance = 0;
};

// One message's record in a status reply.
struct statusRecord {
  std::string MessageId;
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
  std::string Recipient;
  std::string Status;  // "Delivered", "Undelivered", ...
};

// The reply to a status request.
struct statusResponse {
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
  std::vector<statusRecord> ResponseResult;
};

[[nodiscard]] Result<sendResponse> DecodeSendResponse(std::string_view body);
// Strict: a body over kMaxStatusReplyBody or nested deeper than kMaxStatusReplyDepth, a record that
// is not an object, or a field of another type is an error.
[[nodiscard]] Result<statusResponse> DecodeStatusResponse(std::string_view body);
[[nodiscard]] Result<responseBalance> DecodeBalanceResponse(std::string_view body);

}  // namespace kelvaro::restapi::smsapi::turbosms

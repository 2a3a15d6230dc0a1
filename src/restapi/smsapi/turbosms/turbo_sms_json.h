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

[[nodiscard]] Result<sendResponse> DecodeSendResponse(std::string_view body);
[[nodiscard]] Result<responseBalance> DecodeBalanceResponse(std::string_view body);

}  // namespace kelvaro::restapi::smsapi::turbosms

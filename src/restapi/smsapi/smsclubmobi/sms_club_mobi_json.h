#pragma once

// The SMSClub gateway's balance reply, decoded from its text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {

// success_request.info of the balance reply; empty texts when the reply holds none.
struct responseBalance {
  // The balance as a decimal number in text ("12.50"); ParseDecimal reads it.
  std::string Money;
  std::string Currency;
};

// success_request of the send reply: the messages made (id, number in the gateway's form) and the
// numbers not sent (number, the gateway's text), each in the reply's order.
struct sendResponse {
  std::vector<std::pair<std::string, std::string>> Info;
  std::vector<std::pair<std::string, std::string>> AddInfo;
};

// success_request.info of the status reply: (message id, status text) in the reply's order.
struct statusResponse {
  std::vector<std::pair<std::string, std::string>> Info;
};

// The JSON reader's or the field reader's error for a body that is not the expected document.
[[nodiscard]] Result<responseBalance> DecodeBalanceResponse(std::string_view body);
[[nodiscard]] Result<sendResponse> DecodeSendResponse(std::string_view body);
// Strict: a body over kMaxStatusReplyBody or nested deeper than kMaxStatusReplyDepth, or an info that
// is not an object of texts, is an error.
[[nodiscard]] Result<statusResponse> DecodeStatusResponse(std::string_view body);

}  // namespace kelvaro::restapi::smsapi::smsclubmobi

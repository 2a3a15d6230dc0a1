#pragma once

// The SMSClub gateway's balance reply, decoded from its text.

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {

// success_request.info of the balance reply; empty texts when the reply holds none.
struct responseBalance {
  // The balance as a decimal number in text ("12.50"); ParseDecimal reads it.
  std::string Money;
  std::string Currency;
};

// The JSON reader's or the field reader's error for a body that is not the expected document.
[[nodiscard]] Result<responseBalance> DecodeBalanceResponse(std::string_view body);

}  // namespace kelvaro::restapi::smsapi::smsclubmobi

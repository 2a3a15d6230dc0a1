#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvaro::restapi::smsapi {

// An account balance, or -1 together with the error that prevented reading it.
struct BalanceResult {
  double balance = -1;
  std::optional<Error> error;
};

// One SMS gateway account: the client of a gateway made for one provider, whose key authorises the
// requests and whose sender name the recipients see. Abstract so that senders can be tested without
// a gateway; the real implementations are turbosms::TurboSmsApi and smsclubmobi::SmsClubMobiApi.
class IGateway {
 public:
  virtual ~IGateway() = default;
  // Sends `text` to all `phones` in one request; the error is the gateway's or the transport's.
  [[nodiscard]] virtual Result<void> SendSms(const std::vector<std::string>& phones, std::string_view text) const = 0;
  // The account balance, or -1 with the error.
  virtual BalanceResult Balance() const = 0;
};

}  // namespace kelvaro::restapi::smsapi

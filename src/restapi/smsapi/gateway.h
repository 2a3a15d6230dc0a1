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

// A recipient that the gateway left out of a send it took, with the gateway's own reason.
struct RefusedRecipient {
  std::string phone;
  std::string reason;

  friend bool operator==(const RefusedRecipient&, const RefusedRecipient&) = default;
};

// A send the gateway took: the recipients it refused, none when it took them all.
struct SendReceipt {
  std::vector<RefusedRecipient> refused;
};

// "0501234567 (reason), 0671234567 (reason)": the refused recipients in the gateway's order.
inline std::string DescribeRefused(const std::vector<RefusedRecipient>& refused) {
  std::string text;
  for (const RefusedRecipient& r : refused) {
    if (!text.empty()) text += ", ";
    text += r.phone + " (" + r.reason + ")";
  }
  return text;
}

// One SMS gateway account: the client of a gateway made for one provider, whose key authorises the
// requests and whose sender name the recipients see. Abstract so that senders can be tested without
// a gateway; the real implementations are turbosms::TurboSmsApi and smsclubmobi::SmsClubMobiApi.
class IGateway {
 public:
  virtual ~IGateway() = default;
  // Sends `text` to all `phones` in one request; the error is the gateway's or the transport's. A
  // request the gateway took counts as sent even when it refused some recipients: they are listed.
  [[nodiscard]] virtual Result<SendReceipt> SendSms(const std::vector<std::string>& phones,
                                                    std::string_view text) const = 0;
  // The account balance, or -1 with the error.
  virtual BalanceResult Balance() const = 0;
};

}  // namespace kelvaro::restapi::smsapi

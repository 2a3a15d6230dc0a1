#pragma once

#include <cstddef>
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

// A recipient whose message the gateway made, with the id under which it keeps its delivery status.
struct AcceptedRecipient {
  std::string phone;  // as the caller gave it
  std::string messageId;

  friend bool operator==(const AcceptedRecipient&, const AcceptedRecipient&) = default;
};

// A send the gateway took: the recipients it refused, none when it took them all.
struct SendReceipt {
  std::vector<RefusedRecipient> refused;
  // The recipients whose messages the gateway made, in its reply's order; empty when its reply names
  // no message ids.
  std::vector<AcceptedRecipient> accepted;
  // Recipients that the reply lists as not sent without refusing the send for them (SMSClub's
  // add_info). Only the following of deliveries acts on them: the send path stays as it is.
  std::vector<RefusedRecipient> leftOut;
};

// Where a message stands, as the gateway's status call tells it. kPending is not final; every other
// state is. kUnknown is a status text that is none of the gateway's known ones.
enum class DeliveryState { kPending, kDelivered, kUndelivered, kExpired, kRejected, kUnknown };

// "pending", "delivered", "undelivered", "expired", "rejected", "unknown".
inline std::string_view DeliveryStateName(DeliveryState state);

// One message's status in a status reply.
struct MessageStatus {
  std::string messageId;
  DeliveryState state = DeliveryState::kUnknown;
  std::string text;  // the gateway's own status text ("Delivered", "UNDELIV")

  friend bool operator==(const MessageStatus&, const MessageStatus&) = default;
};

// The largest status reply that is read: a reply for a whole batch is far smaller. The REST layer's
// own cap is much larger, so the decoders check this one.
inline constexpr size_t kMaxStatusReplyBody = size_t{1} << 20;
// How deep a status reply may nest arrays and objects: the documented forms go three levels deep.
inline constexpr size_t kMaxStatusReplyDepth = 8;

// "0501234567 (reason), 0671234567 (reason)": the refused recipients in the gateway's order.
inline std::string DescribeRefused(const std::vector<RefusedRecipient>& refused) {
  std::string text;
  for (const RefusedRecipient& r : refused) {
    if (!text.empty()) text += ", ";
    text += r.phone + " (" + r.reason + ")";
  }
  return text;
}

// Whether two phone texts name one number, as a gateway may write it in its own form
// ("380501234567" for "0501234567"): their last nine digits match.
inline bool SamePhone(std::string_view a, std::string_view b);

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
  // The delivery status of the messages `messageIds` (at most StatusBatchLimit() of them) in one
  // request that is not logged. The reply may leave out ids, and may name ids that were not asked
  // for: the caller sorts them out. A gateway without a status call fails.
  [[nodiscard]] virtual Result<std::vector<MessageStatus>> Status(const std::vector<std::string>& messageIds) const;
  // How many ids one status request may carry; 0 for a gateway without a status call.
  virtual size_t StatusBatchLimit() const { return 0; }
};

// --- Inline implementations ---

inline Result<std::vector<MessageStatus>> IGateway::Status(const std::vector<std::string>&) const {
  return Fail("this gateway has no status call");
}

inline bool SamePhone(std::string_view a, std::string_view b) {
  const auto lastDigits = [](std::string_view text) {
    std::string digits;
    for (const char c : text) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return digits.size() > 9 ? digits.substr(digits.size() - 9) : digits;
  };
  const std::string left = lastDigits(a);
  return !left.empty() && left == lastDigits(b);
}

inline std::string_view DeliveryStateName(DeliveryState state) {
  switch (state) {
    case DeliveryState::kPending: return "pending";
    case DeliveryState::kDelivered: return "delivered";
    case DeliveryState::kUndelivered: return "undelivered";
    case DeliveryState::kExpired: return "expired";
    case DeliveryState::kRejected: return "rejected";
    case DeliveryState::kUnknown: return "unknown";
  }
  return "unknown";
}

}  // namespace kelvaro::restapi::smsapi

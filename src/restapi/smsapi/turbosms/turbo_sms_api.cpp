/*
 * Sends messages, asks for their delivery states and reads the account balance over the TurboSMS
 * HTTP API. Each call builds a request, adds the provider's key and the peer it is timed under,
 * runs it through the shared RestClient and decodes the reply. A reply passes two gates:
 * RestClient makes an error of any status but 200, and then the body's response_code must be one
 * of kAcceptedCodes. The records of send and status replies have codes of their own, which go
 * through the same list.
 */
#include "restapi/smsapi/turbosms/turbo_sms_api.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/wire/json.h"
#include "restapi/smsapi/turbosms/turbo_sms_json.h"

namespace kelvaro::restapi::smsapi::turbosms {
namespace {

// The response codes with which the gateway accepts a request.
constexpr std::array<int64_t, 5> kAcceptedCodes = {0, 800, 801, 802, 803};

// Serves whole replies and single records alike. A record without a response_code keeps the
// struct's 0, which is in the list, so it counts as accepted.
bool accepted(int64_t code) { return std::ranges::find(kAcceptedCodes, code) != kAcceptedCodes.end(); }

// Headers::Add appends to what is already there, so this must run once per request: a second call
// would send two Authorization headers. DoRequestAndLog leaves this header out of the log.
void authorize(Request& request, const settings::SmsProvider& provider) {
  request.headers.Add("Authorization", "Bearer " + provider.SmsApiKey);
}

// The gateway's status texts and what each means; any other text is kUnknown.
constexpr std::pair<std::string_view, DeliveryState> kStatusTexts[] = {
    {"Queued", DeliveryState::kPending},          {"Accepted", DeliveryState::kPending},
    {"Sent", DeliveryState::kPending},            {"Delivered", DeliveryState::kDelivered},
    {"Read", DeliveryState::kDelivered},          {"Undelivered", DeliveryState::kUndelivered},
    {"Failed", DeliveryState::kUndelivered},      {"Expired", DeliveryState::kExpired},
    {"Rejected", DeliveryState::kRejected},       {"Cancelled", DeliveryState::kRejected},
};

// The match is exact and case-sensitive: "Delivered" gives kDelivered, "delivered" gives kUnknown.
// Status hands on the raw text beside the state, so an unlisted text can still be seen.
DeliveryState stateOf(std::string_view text) {
  for (const auto& [name, state] : kStatusTexts) {
    if (name == text) return state;
  }
  return DeliveryState::kUnknown;
}

}  // namespace

// Puts all the ids into one request without checking their number, so the caller must keep to
// StatusBatchLimit(). The result can be shorter than `messageIds`, because some records are
// skipped: match it by id, not by position.
Result<std::vector<MessageStatus>> TurboSmsApi::Status(const std::vector<std::string>& messageIds) const {
  json::OrderedJson body = json::OrderedJson::object();
  body["messages"] = messageIds;
  auto request = NewRequest("POST", baseUrl_ + "/message/status.json", json::Encode(body));
  if (!request) return std::unexpected(request.error());
  authorize(*request, provider_);
  request->peer = Peer::kTurboSms;
  const auto replyBody = rest_.DoRequest(*request);
  if (!replyBody) return std::unexpected(replyBody.error());
  const auto reply = DecodeStatusResponse(*replyBody);
  if (!reply) return std::unexpected(reply.error());
  if (!accepted(reply->ResponseCode)) return Fail(reply->ResponseStatus);
  std::vector<MessageStatus> statuses;
  for (const statusRecord& record : reply->ResponseResult) {
    // A record of its own error (an id the account does not know) tells nothing of the message.
    if (!accepted(record.ResponseCode) || record.MessageId.empty()) continue;
    statuses.push_back({record.MessageId, stateOf(record.Status), record.Status});
  }
  return statuses;
}

Result<SendReceipt> TurboSmsApi::SendSms(const std::vector<std::string>& phones, std::string_view text) const {
  json::OrderedJson body = json::OrderedJson::object();
  body["recipients"] = phones;
  body["sms"] = json::OrderedJson::object();
  body["sms"]["sender"] = provider_.SmsOriginator;
  body["sms"]["text"] = std::string(text);

  auto request = NewRequest("POST", baseUrl_ + "/message/send.json", json::Encode(body));
  if (!request) return std::unexpected(request.error());
  authorize(*request, provider_);
  request->peer = Peer::kTurboSms;
  const auto replyBody = rest_.DoRequestAndLog(*request);
  if (!replyBody) return std::unexpected(replyBody.error());
  const auto reply = DecodeSendResponse(*replyBody);
  if (!reply) return std::unexpected(reply.error());
  if (!accepted(reply->ResponseCode)) return Fail(reply->ResponseStatus);
  // An accepted request counts as sent (802 and 803 say "partly"): the recipients it left out are
  // told to the caller, who tells the operators, but they never make the provider fail.
  SendReceipt receipt;
  // For example, a reply of code 802 with one record of 800 that has an id and one of 999 gives
  // one accepted and one refused entry, and the send succeeds.
  for (const messageResult& record : reply->ResponseResult) {
    if (!accepted(record.ResponseCode)) {
      receipt.refused.push_back({record.Phone, record.ResponseStatus});
    } else if (!record.MessageId.empty()) {
      // An accepted record without an id lands in neither list, as there would be nothing to ask
      // Status about.
      receipt.accepted.push_back({record.Phone, record.MessageId});
    }
  }
  return receipt;
}

// The number means something only when no error comes with it: every failure returns -1 and an
// error, while an account at zero returns 0 and none.
BalanceResult TurboSmsApi::Balance() const {
  auto request = NewRequest("GET", baseUrl_ + "/user/balance.json");
  if (!request) return {-1, request.error()};
  authorize(*request, provider_);
  request->peer = Peer::kTurboSms;
  const auto replyBody = rest_.DoRequest(*request);
  if (!replyBody) return {-1, replyBody.error()};
  const auto reply = DecodeBalanceResponse(*replyBody);
  if (!reply) return {-1, reply.error()};
  // Must come before Balance is used: a refused reply may hold no result, and its Balance would
  // then read as 0.
  if (!accepted(reply->ResponseCode)) return {-1, Error(reply->ResponseStatus)};
  return {reply->Balance, std::nullopt};
}

}  // namespace kelvaro::restapi::smsapi::turbosms

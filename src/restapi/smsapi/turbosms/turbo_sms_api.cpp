#include "restapi/smsapi/turbosms/turbo_sms_api.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/json.h"
#include "restapi/smsapi/turbosms/turbo_sms_json.h"

namespace kelvaro::restapi::smsapi::turbosms {
namespace {

// The response codes with which the gateway accepts a request.
constexpr std::array<int64_t, 5> kAcceptedCodes = {0, 800, 801, 802, 803};

bool accepted(int64_t code) { return std::ranges::find(kAcceptedCodes, code) != kAcceptedCodes.end(); }

void authorize(Request& request, const settings::SmsProvider& provider) {
  request.headers.Add("Authorization", "Bearer " + provider.SmsApiKey);
}

}  // namespace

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
  for (const messageResult& record : reply->ResponseResult) {
    if (!accepted(record.ResponseCode)) {
      receipt.refused.push_back({record.Phone, record.ResponseStatus});
    }
  }
  return receipt;
}

BalanceResult TurboSmsApi::Balance() const {
  auto request = NewRequest("GET", baseUrl_ + "/user/balance.json");
  if (!request) return {-1, request.error()};
  authorize(*request, provider_);
  request->peer = Peer::kTurboSms;
  const auto replyBody = rest_.DoRequest(*request);
  if (!replyBody) return {-1, replyBody.error()};
  const auto reply = DecodeBalanceResponse(*replyBody);
  if (!reply) return {-1, reply.error()};
  if (!accepted(reply->ResponseCode)) return {-1, Error(reply->ResponseStatus)};
  return {reply->Balance, std::nullopt};
}

}  // namespace kelvaro::restapi::smsapi::turbosms

#include "restapi/smsapi/turbosms/turbo_sms_api.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/json.h"

namespace kelvaro::restapi::smsapi::turbosms {
namespace {

using json::Json;

// The response codes with which the gateway accepts a request.
constexpr std::array<int64_t, 5> kAcceptedCodes = {0, 800, 801, 802, 803};

bool accepted(int64_t code) { return std::ranges::find(kAcceptedCodes, code) != kAcceptedCodes.end(); }

struct messageResult {
  std::string Phone;
  std::string MessageId;
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
};

struct sendResponse {
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
  std::vector<messageResult> ResponseResult;
};

struct responseBalance {
  int64_t ResponseCode = 0;
  std::string ResponseStatus;
  double Balance = 0;
};

Result<messageResult> decodeMessageResult(const Json& value) {
  messageResult record;
  const auto isObject = json::ExpectObject(value, "response_result");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return record;
  if (auto r = json::ReadString(value, "phone", record.Phone); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "message_id", record.MessageId); !r) return std::unexpected(r.error());
  if (auto r = json::ReadInt64(value, "response_code", record.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "response_status", record.ResponseStatus); !r) return std::unexpected(r.error());
  return record;
}

Result<sendResponse> decodeSendResponse(const std::string& body) {
  const auto document = json::ParseObject(body, "sendResponse");
  if (!document) return std::unexpected(document.error());
  sendResponse reply;
  if (auto r = json::ReadInt64(*document, "response_code", reply.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(*document, "response_status", reply.ResponseStatus); !r) return std::unexpected(r.error());
  if (const Json* list = json::Find(*document, "response_result"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(json::TypeError(*list, "[]messageResult", "response_result"));
    for (const Json& element : *list) {
      auto record = decodeMessageResult(element);
      if (!record) return std::unexpected(record.error());
      reply.ResponseResult.push_back(std::move(*record));
    }
  }
  return reply;
}

Result<responseBalance> decodeBalance(const std::string& body) {
  const auto document = json::ParseObject(body, "responseBalance");
  if (!document) return std::unexpected(document.error());
  responseBalance reply;
  if (auto r = json::ReadInt64(*document, "response_code", reply.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(*document, "response_status", reply.ResponseStatus); !r) return std::unexpected(r.error());
  if (const Json* result = json::Find(*document, "response_result")) {
    const auto resultIsObject = json::ExpectObject(*result, "response_result");
    if (!resultIsObject) return std::unexpected(resultIsObject.error());
    if (*resultIsObject) {
      if (auto r = json::ReadDouble(*result, "balance", reply.Balance); !r) return std::unexpected(r.error());
    }
  }
  return reply;
}

void authorize(Request& request, const settings::SmsProvider& provider) {
  request.headers.Add("Authorization", "Bearer " + provider.SmsApiKey);
}

}  // namespace

Result<void> TurboSmsApi::SendSms(const std::vector<std::string>& phones, std::string_view text) const {
  json::OrderedJson body = json::OrderedJson::object();
  body["recipients"] = phones;
  body["sms"] = json::OrderedJson::object();
  body["sms"]["sender"] = provider_.SmsOriginator;
  body["sms"]["text"] = std::string(text);

  auto request = NewRequest("POST", baseUrl_ + "/message/send.json", json::Encode(body));
  if (!request) return std::unexpected(request.error());
  authorize(*request, provider_);
  const auto replyBody = rest_.DoRequestAndLog(*request);
  if (!replyBody) return std::unexpected(replyBody.error());
  const auto reply = decodeSendResponse(*replyBody);
  if (!reply) return std::unexpected(reply.error());
  // An accepted request counts as sent to every recipient; the per-recipient records are not judged.
  if (!accepted(reply->ResponseCode)) return Fail(reply->ResponseStatus);
  return {};
}

BalanceResult TurboSmsApi::Balance() const {
  auto request = NewRequest("GET", baseUrl_ + "/user/balance.json");
  if (!request) return {-1, request.error()};
  authorize(*request, provider_);
  const auto replyBody = rest_.DoRequest(*request);
  if (!replyBody) return {-1, replyBody.error()};
  const auto reply = decodeBalance(*replyBody);
  if (!reply) return {-1, reply.error()};
  if (!accepted(reply->ResponseCode)) return {-1, Error(reply->ResponseStatus)};
  return {reply->Balance, std::nullopt};
}

}  // namespace kelvaro::restapi::smsapi::turbosms

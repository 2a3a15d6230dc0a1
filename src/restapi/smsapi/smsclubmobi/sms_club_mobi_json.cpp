/*
 * Turns the SMSClub gateway's reply bodies into the plain structs that SmsClubMobiApi reads. Each
 * decoder parses the body, steps into success_request and from there into info (and add_info for a
 * send), and hands the first error up. Levels that are missing or null give empty fields for a
 * send or a balance, while a status reply must hold success_request.
 */
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_json.h"

#include "common/wire/json.h"
#include "restapi/smsapi/gateway.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {
namespace {

using json::Json;

// Steps into the object member `key` of `value`; null when it is missing or null.
Result<const Json*> member(const Json& value, std::string_view key) {
  const Json* found = json::Find(value, key);
  if (found == nullptr) return found;
  const auto isObject = json::ExpectObject(*found, key);
  if (!isObject) return std::unexpected(isObject.error());
  // The pointer leads into `value`, so the parsed document must stay alive while it is used; the
  // decoders hold it in a local until they return.
  return *isObject ? found : nullptr;
}

// The members of the object `key` inside `success`, each a text; none when it is missing or null.
Result<std::vector<std::pair<std::string, std::string>>> textMap(const Json* success, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (success == nullptr) return pairs;
  const auto object = member(*success, key);
  if (!object) return std::unexpected(object.error());
  if (*object == nullptr) return pairs;
  for (const auto& [name, value] : (*object)->items()) {
    // One value that is not a text fails the whole map: "info":{"17":5} is an error at "info.17",
    // and the pairs read before it are dropped.
    if (!value.is_string()) return std::unexpected(json::TypeError(value, "string", std::string(key) + "." + name));
    pairs.emplace_back(name, value.get<std::string>());
  }
  return pairs;
}

}  // namespace

Result<sendResponse> DecodeSendResponse(std::string_view body) {
  const auto document = json::ParseObject(body, "sendResponse");
  if (!document) return std::unexpected(document.error());
  const auto success = member(*document, "success_request");
  if (!success) return std::unexpected(success.error());
  sendResponse reply;
  auto info = textMap(*success, "info");
  if (!info) return std::unexpected(info.error());
  // A malformed add_info loses a good info too: SendSms then returns an empty receipt, as for any
  // reply it cannot decode.
  auto addInfo = textMap(*success, "add_info");
  if (!addInfo) return std::unexpected(addInfo.error());
  reply.Info = std::move(*info);
  reply.AddInfo = std::move(*addInfo);
  return reply;
}

Result<statusResponse> DecodeStatusResponse(std::string_view body) {
  const auto document = json::ParseBounded(body, "status reply", kMaxStatusReplyBody, kMaxStatusReplyDepth);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(json::TypeError(*document, "statusResponse", "statusResponse"));
  const auto success = member(*document, "success_request");
  if (!success) return std::unexpected(success.error());
  // Without this check textMap would turn the null into an empty list, and the caller would see a
  // successful reply with no statuses. A missing info still passes that way.
  if (*success == nullptr) return Fail("status reply without success_request");
  auto info = textMap(*success, "info");
  if (!info) return std::unexpected(info.error());
  return statusResponse{std::move(*info)};
}

Result<responseBalance> DecodeBalanceResponse(std::string_view body) {
  const auto document = json::ParseObject(body, "responseBalance");
  if (!document) return std::unexpected(document.error());
  responseBalance reply;
  const auto success = member(*document, "success_request");
  if (!success) return std::unexpected(success.error());
  // Money stays empty here, and ParseDecimal refuses a text without digits, so Balance ends with
  // -1 and an error, not with a balance of 0.
  if (*success == nullptr) return reply;
  const auto info = member(**success, "info");
  if (!info) return std::unexpected(info.error());
  if (*info == nullptr) return reply;
  if (auto r = json::ReadString(**info, "money", reply.Money); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(**info, "currency", reply.Currency); !r) return std::unexpected(r.error());
  return reply;
}

}  // namespace kelvaro::restapi::smsapi::smsclubmobi

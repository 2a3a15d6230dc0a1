#include "restapi/smsapi/smsclubmobi/sms_club_mobi_json.h"

#include "common/json.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {
namespace {

using json::Json;

// Steps into the object member `key` of `value`; null when it is missing or null.
Result<const Json*> member(const Json& value, std::string_view key) {
  const Json* found = json::Find(value, key);
  if (found == nullptr) return found;
  const auto isObject = json::ExpectObject(*found, key);
  if (!isObject) return std::unexpected(isObject.error());
  return *isObject ? found : nullptr;
}

}  // namespace

Result<responseBalance> DecodeBalanceResponse(std::string_view body) {
  const auto document = json::ParseObject(body, "responseBalance");
  if (!document) return std::unexpected(document.error());
  responseBalance reply;
  const auto success = member(*document, "success_request");
  if (!success) return std::unexpected(success.error());
  if (*success == nullptr) return reply;
  const auto info = member(**success, "info");
  if (!info) return std::unexpected(info.error());
  if (*info == nullptr) return reply;
  if (auto r = json::ReadString(**info, "money", reply.Money); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(**info, "currency", reply.Currency); !r) return std::unexpected(r.error());
  return reply;
}

}  // namespace kelvaro::restapi::smsapi::smsclubmobi

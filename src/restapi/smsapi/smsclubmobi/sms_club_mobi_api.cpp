#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <system_error>

#include "common/wire/json.h"
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_json.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {
namespace {

void authorize(Request& request, const settings::SmsProvider& provider) {
  request.headers.Add("Authorization", "Bearer " + provider.SmsApiKey);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The gateway's status texts and what each means; any other text is kUnknown.
constexpr std::pair<std::string_view, DeliveryState> kStatusTexts[] = {
    {"ENROUTE", DeliveryState::kPending},     {"ACCEPTD", DeliveryState::kPending},
    {"DELIVRD", DeliveryState::kDelivered},   {"UNDELIV", DeliveryState::kUndelivered},
    {"EXPIRED", DeliveryState::kExpired},     {"REJECTD", DeliveryState::kRejected},
};

DeliveryState stateOf(std::string_view text) {
  for (const auto& [name, state] : kStatusTexts) {
    if (name == text) return state;
  }
  return DeliveryState::kUnknown;
}

// The phone of `phones` that the gateway's `number` names and that no earlier entry took, or none.
std::optional<std::string> matchPhone(const std::vector<std::string>& phones, std::vector<bool>& taken,
                                      std::string_view number) {
  for (size_t i = 0; i < phones.size(); ++i) {
    if (!taken[i] && SamePhone(phones[i], number)) {
      taken[i] = true;
      return phones[i];
    }
  }
  return std::nullopt;
}

}  // namespace

Result<double> ParseDecimal(std::string_view text) {
  const auto invalid = [&] { return Fail("strconv.ParseFloat: parsing \"" + std::string(text) + "\": invalid syntax"); };
  // The grammar is checked by hand: from_chars alone would also take "inf", "nan" and hex digits.
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  const size_t numberStart = pos;
  size_t digits = 0;
  while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return invalid();
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t exponentStart = pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    if (pos == exponentStart) return invalid();
  }
  if (pos != text.size()) return invalid();

  // from_chars takes a minus sign but no plus sign.
  const char* first = text.data() + (text[0] == '-' ? 0 : numberStart);
  const char* last = text.data() + text.size();
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return Fail("strconv.ParseFloat: parsing \"" + std::string(text) + "\": value out of range");
  }
  if (ec != std::errc() || end != last) return invalid();
  return value;
}

Result<SendReceipt> SmsClubMobiApi::SendSms(const std::vector<std::string>& phones, std::string_view text) const {
  json::OrderedJson body = json::OrderedJson::object();
  body["phone"] = phones;
  body["message"] = std::string(text);
  body["src_addr"] = provider_.SmsOriginator;

  auto request = NewRequest("POST", baseUrl_ + "/sms/send", json::Encode(body));
  if (!request) return std::unexpected(request.error());
  authorize(*request, provider_);
  request->peer = Peer::kSmsClub;
  // Status 200 means the request was taken, whatever the reply says. The reply lists the messages it
  // made (id to number, the number in the gateway's own form) and may list numbers not sent: they
  // are kept for the following of deliveries, never told as refusals of the send.
  const auto replyBody = rest_.DoRequestAndLog(*request);
  if (!replyBody) return std::unexpected(replyBody.error());
  SendReceipt receipt;
  const auto reply = DecodeSendResponse(*replyBody);
  if (!reply) return receipt;
  std::vector<bool> taken(phones.size(), false);
  for (const auto& [id, number] : reply->Info) {
    if (auto phone = matchPhone(phones, taken, number); phone && !id.empty()) receipt.accepted.push_back({*phone, id});
  }
  for (const auto& [number, reason] : reply->AddInfo) {
    receipt.leftOut.push_back({matchPhone(phones, taken, number).value_or(number), reason});
  }
  return receipt;
}

Result<std::vector<MessageStatus>> SmsClubMobiApi::Status(const std::vector<std::string>& messageIds) const {
  json::OrderedJson body = json::OrderedJson::object();
  body["id_sms"] = messageIds;
  auto request = NewRequest("POST", baseUrl_ + "/sms/status", json::Encode(body));
  if (!request) return std::unexpected(request.error());
  authorize(*request, provider_);
  request->peer = Peer::kSmsClub;
  const auto replyBody = rest_.DoRequest(*request);
  if (!replyBody) return std::unexpected(replyBody.error());
  const auto reply = DecodeStatusResponse(*replyBody);
  if (!reply) return std::unexpected(reply.error());
  std::vector<MessageStatus> statuses;
  for (const auto& [id, text] : reply->Info) statuses.push_back({id, stateOf(text), text});
  return statuses;
}

BalanceResult SmsClubMobiApi::Balance() const {
  auto request = NewRequest("GET", baseUrl_ + "/sms/balance");
  if (!request) return {-1, request.error()};
  authorize(*request, provider_);
  request->peer = Peer::kSmsClub;
  const auto replyBody = rest_.DoRequest(*request);
  if (!replyBody) return {-1, replyBody.error()};
  const auto reply = DecodeBalanceResponse(*replyBody);
  if (!reply) return {-1, reply.error()};
  // The currency is not looked at: the balance is compared in whatever the account keeps.
  const auto money = ParseDecimal(reply->Money);
  if (!money) return {-1, money.error()};
  return {*money, std::nullopt};
}

}  // namespace kelvaro::restapi::smsapi::smsclubmobi

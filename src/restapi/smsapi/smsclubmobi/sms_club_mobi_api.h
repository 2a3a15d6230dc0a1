#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "restapi/smsapi/gateway.h"
#include "restapi/utils.h"
#include "settings/settings.h"

namespace kelvaro::restapi::smsapi::smsclubmobi {

// Client of the SMSClub gateway. Every request carries "Authorization: Bearer <SmsApiKey>" of the
// provider it is made for. Keeps nothing between requests: safe to use from any task while nobody
// changes that provider record. `rest` and `provider` must outlive it.
class SmsClubMobiApi final : public IGateway {
 public:
  // `baseUrl` is the gateway's API origin without a trailing slash.
  SmsClubMobiApi(const RestClient& rest, std::string baseUrl, const settings::SmsProvider& provider)
      : rest_(rest), baseUrl_(std::move(baseUrl)), provider_(provider) {}

  // Sends `text` under the provider's SmsOriginator to all `phones` in one logged request. Status 200
  // is success whatever the reply says; any other status is an error whose text is the reply body.
  // A reply that can be read gives the message ids (success_request.info, each number matched to
  // the phone as given) and the numbers left out (success_request.add_info); one that cannot gives
  // neither.
  [[nodiscard]] Result<SendReceipt> SendSms(const std::vector<std::string>& phones,
                                            std::string_view text) const override;
  // The account balance read from success_request.info.money (a decimal number as text), or -1 with
  // the error; a money text that is not a plain decimal number ("", "12,50", "NaN") is an error.
  BalanceResult Balance() const override;
  // POSTs {"id_sms":[ids]} to /sms/status; the reply's success_request.info maps each id to its
  // status text. Transport, status and decoding errors come unchanged.
  [[nodiscard]] Result<std::vector<MessageStatus>> Status(const std::vector<std::string>& messageIds) const override;
  size_t StatusBatchLimit() const override { return kStatusBatchLimit; }

  // The most ids one status request carries.
  static constexpr size_t kStatusBatchLimit = 100;

 private:
  const RestClient& rest_;
  const std::string baseUrl_;
  const settings::SmsProvider& provider_;
};

// Reads a decimal number written as an optional sign, digits with an optional decimal point and an
// optional exponent ("12.50", "-3", "1e3"); the whole text must be the number.
[[nodiscard]] Result<double> ParseDecimal(std::string_view text);

}  // namespace kelvaro::restapi::smsapi::smsclubmobi

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "restapi/smsapi/gateway.h"
#include "restapi/utils.h"
#include "settings/settings.h"

namespace kelvaro::restapi::smsapi::turbosms {

// Client of the TurboSMS gateway. Every request carries "Authorization: Bearer <SmsApiKey>" of the
// provider it is made for. Keeps nothing between requests: safe to use from any task while nobody
// changes that provider record. `rest` and `provider` must outlive it.
class TurboSmsApi final : public IGateway {
 public:
  // `baseUrl` is the gateway's API origin without a trailing slash.
  TurboSmsApi(const RestClient& rest, std::string baseUrl, const settings::SmsProvider& provider)
      : rest_(rest), baseUrl_(std::move(baseUrl)), provider_(provider) {}

  // Sends `text` under the provider's SmsOriginator to all `phones` in one logged request. Success
  // when the reply's response_code is accepted (0, 800-803; a reply without one reads as 0), else
  // the error is the reply's response_status. Transport, status and decoding errors come unchanged.
  // The recipients whose own record in an accepted reply holds a code other than the accepted ones
  // come back as refused, with their record's response_status.
  [[nodiscard]] Result<SendReceipt> SendSms(const std::vector<std::string>& phones,
                                            std::string_view text) const override;
  // The account balance, or -1 with the error (transport, status, decoding, or response_status of a
  // refused request). An accepted reply without a result reads as 0.
  BalanceResult Balance() const override;
  // POSTs {"messages":[ids]} to /message/status.json. An accepted reply gives the status of each
  // record whose own response_code is accepted; a refused one is an error with its response_status.
  [[nodiscard]] Result<std::vector<MessageStatus>> Status(const std::vector<std::string>& messageIds) const override;
  size_t StatusBatchLimit() const override { return kStatusBatchLimit; }

  // The most ids one status request carries.
  static constexpr size_t kStatusBatchLimit = 500;

 private:
  const RestClient& rest_;
  const std::string baseUrl_;
  const settings::SmsProvider& provider_;
};

}  // namespace kelvaro::restapi::smsapi::turbosms

// The SMSClub gateway's balance reply, with its money text read as the balance is.

#include <cmath>

#include "fuzz_check.h"
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_json.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reply = kelvaro::restapi::smsapi::smsclubmobi::DecodeBalanceResponse(kelvaro::fuzz::AsText(data, size));
  if (!reply) return 0;
  const auto money = kelvaro::restapi::smsapi::smsclubmobi::ParseDecimal(reply->Money);
  if (money) Require(std::isfinite(*money), "a balance is a finite number");
  return 0;
}

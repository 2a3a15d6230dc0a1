// The TurboSMS gateway's replies: the same bytes as a send reply and as a balance reply.

#include "fuzz_check.h"
#include "restapi/smsapi/turbosms/turbo_sms_json.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kelvaro::fuzz::AsText(data, size);
  // Each decoder gets the whole body and is judged by itself, so one may accept what the other
  // refuses.
  const auto send = kelvaro::restapi::smsapi::turbosms::DecodeSendResponse(body);
  const auto balance = kelvaro::restapi::smsapi::turbosms::DecodeBalanceResponse(body);
  if (!send) Require(!send.error().Message().empty(), "a refused send reply has an error text");
  if (!balance) Require(!balance.error().Message().empty(), "a refused balance reply has an error text");
  // Only two successful decodes have a code and a status to compare; if either reply was refused,
  // its error text was already checked above.
  if (send && balance) {
    Require(send->ResponseCode == balance->ResponseCode && send->ResponseStatus == balance->ResponseStatus,
            "both replies read the same code and status");
  }
  return 0;
}

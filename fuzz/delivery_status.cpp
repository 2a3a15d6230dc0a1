// The gateways' status replies, and SMSClub's send reply that names the message ids: the same bytes
// through each decoder.

#include "fuzz_check.h"
#include "restapi/smsapi/gateway.h"
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_json.h"
#include "restapi/smsapi/turbosms/turbo_sms_json.h"

using kelvaro::fuzz::Require;
namespace smsapi = kelvaro::restapi::smsapi;

// Gives one body to two status decoders and a send decoder, and checks each result by itself,
// since the decoders need not agree on what they accept. A refusal must carry a text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kelvaro::fuzz::AsText(data, size);
  const auto turbo = smsapi::turbosms::DecodeStatusResponse(body);
  const auto club = smsapi::smsclubmobi::DecodeStatusResponse(body);
  const auto send = smsapi::smsclubmobi::DecodeSendResponse(body);
  if (!turbo) Require(!turbo.error().Message().empty(), "a refused status reply has an error text");
  if (!club) Require(!club.error().Message().empty(), "a refused status reply has an error text");
  if (!send) Require(!send.error().Message().empty(), "a refused send reply has an error text");
  const bool small = body.size() <= smsapi::kMaxStatusReplyBody;
  // The cap is inclusive: a body of exactly kMaxStatusReplyBody bytes may decode, one byte more
  // must not. The send reply is not held to it.
  if (turbo || club) Require(small, "a status reply over the cap is refused");
  // A record takes at least one byte of input, so a higher count would mean invented records.
  if (turbo) Require(turbo->ResponseResult.size() <= body.size(), "no more records than bytes");
  if (club) Require(club->Info.size() <= body.size(), "no more statuses than bytes");
  return 0;
}

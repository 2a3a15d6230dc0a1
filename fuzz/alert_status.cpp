// The alert service's status reply: the change counter.

#include "fuzz_check.h"
#include "restapi/alertapi/alert_json.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto index = kelvaro::restapi::alertapi::DecodeStatusReply(kelvaro::fuzz::AsText(data, size));
  if (!index) Require(!index.error().Message().empty(), "a refused reply has an error text");
  return 0;
}

// The alert service's alerts reply: regions with their active alerts and RFC 3339 times, and the
// alert types read from each region.

#include <chrono>

#include "fuzz_check.h"
#include "restapi/alertapi/alert_json.h"

using kelvaro::fuzz::Require;

namespace {

// Decodes the input as an alerts list, then checks the time offsets of each region and its alerts,
// and the type summary that ReadAlertTypes builds from that region. Input that the decoder refuses
// ends the run without a check.
bool offsetWithinADay(const kelvaro::restapi::alertapi::Timestamp& t) {
  // Both bounds are strict: 23:59 either way passes, 24:00 fails.
  return t.offset > -std::chrono::hours(24) && t.offset < std::chrono::hours(24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto alerts = kelvaro::restapi::alertapi::DecodeAlertsReply(kelvaro::fuzz::AsText(data, size));
  if (!alerts) return 0;
  for (const auto& region : *alerts) {
    Require(offsetWithinADay(region.LastUpdate), "a region's time offset is under a day");
    for (const auto& alert : region.ActiveAlerts) {
      Require(offsetWithinADay(alert.LastUpdate), "an alert's time offset is under a day");
    }
    const auto types = kelvaro::restapi::alertapi::ReadAlertTypes(region);
    Require(!types.Types.Empty(), "a region under alert has a type");
    Require(types.UnknownNames.size() <= kelvaro::restapi::alertapi::kMaxUnknownTypeNames, "few unknown type names");
    for (const auto& name : types.UnknownNames) {
      Require(!name.empty() && name.size() <= kelvaro::restapi::alertapi::kMaxUnknownTypeNameBytes + 3,
              "an unknown type name is shown short");
      for (const char c : name) {
        // Without the cast, a signed char would make UTF-8 bytes negative: 0xD0 would be -48,
        // below 0x20, and a readable name would fail.
        Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control character is shown");
      }
    }
  }
  return 0;
}

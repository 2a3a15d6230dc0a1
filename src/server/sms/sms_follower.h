#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "region/alert_type.h"
#include "restapi/smsapi/gateway.h"
#include "settings/settings.h"

namespace kelvaro::server::sms {

// The alert change that an SMS tells of: the start or the end of an alert in one region, told with
// the region's own text or with the text of one alert type.
struct AlertChange {
  enum class Kind { kAlarm, kClear };
  // The subscription's alarm or clear text, which tells of the region as a whole, or one type's own.
  enum class Source { kRegion, kType };
  std::string regionId;
  std::string regionName;
  Kind kind = Kind::kAlarm;
  // Numbers the changes in the order the observer decided them, from 1; 0 for none.
  uint64_t sequence = 0;
  Source source = Source::kRegion;
  // The types whose start or end the SMS tells: the one type of a type's own text; empty when not
  // known.
  region::AlertTypeSet types;

  friend bool operator==(const AlertChange&, const AlertChange&) = default;
};

// "alarm" or "clear".
inline const char* KindName(AlertChange::Kind kind) { return kind == AlertChange::Kind::kAlarm ? "alarm" : "clear"; }

// "the alarm for Київська область(9)"; "the CHEMICAL alarm for Київська область(9)" for a type's own text.
inline std::string DescribeChange(const AlertChange& change) {
  std::string what = "the ";
  if (change.source == AlertChange::Source::kType) what += region::AlertTypeNames(change.types) + " ";
  return what + KindName(change.kind) + " for " + change.regionName + "(" + change.regionId + ")";
}

// One send that a gateway took, as the dispatcher hands it on: the account that took it, the
// gateway's receipt (message ids, recipients refused or left out), the alert change, and what went
// out.
struct AcceptedSend {
  settings::SmsProvider provider;
  restapi::smsapi::SendReceipt receipt;
  AlertChange change;
  std::vector<std::string> phones;
  std::string text;
};

// Told of every send of an alert change that a gateway took, so that its SMS can be followed to the
// phones. Called on the alert observer's task: it must return at once, without a request of its own.
class ISmsFollower {
 public:
  virtual ~ISmsFollower() = default;
  virtual void Accepted(AcceptedSend send) = 0;
};

}  // namespace kelvaro::server::sms

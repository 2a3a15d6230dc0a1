#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restapi/smsapi/gateway.h"
#include "settings/settings.h"

namespace kelvaro::server::sms {

// The alert change that an SMS tells of: the start or the end of an alert in one region.
struct AlertChange {
  enum class Kind { kAlarm, kClear };
  std::string regionId;
  std::string regionName;
  Kind kind = Kind::kAlarm;
  // Numbers the changes in the order the observer decided them, from 1; 0 for none.
  uint64_t sequence = 0;

  friend bool operator==(const AlertChange&, const AlertChange&) = default;
};

// "alarm" or "clear".
inline const char* KindName(AlertChange::Kind kind) { return kind == AlertChange::Kind::kAlarm ? "alarm" : "clear"; }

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

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "region/dto_region.h"
#include "storage/sms_template.h"

namespace kelvaro::storage {

// One observed region with its recipients and copies of its two templates.
struct Subscription {
  // The region, its RegionChildIds narrowed to the children the operator chose.
  region::DtoRegion Region;
  // The numbers exactly as typed; none for a subscription saved while no templates existed.
  std::optional<std::vector<std::string>> Phones;
  SmsTemplate AlarmSms;
  SmsTemplate ClearSms;
  // Texts for alerts of one type, by the type's name as the alert service writes it ("CHEMICAL"):
  // sent when an alert of that type starts (or ends) in the region, in place of or besides the two
  // above (see SmsForTypeChange). Empty when the subscription has none; a name may be any text.
  std::map<std::string, SmsTemplate> AlarmSmsByType;
  std::map<std::string, SmsTemplate> ClearSmsByType;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

}  // namespace kelvaro::storage

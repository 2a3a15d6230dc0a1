#pragma once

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

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

}  // namespace kelvaro::storage

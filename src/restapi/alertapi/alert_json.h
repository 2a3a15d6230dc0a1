#pragma once

// The alert service's replies, decoded from their text. Each decoder returns the JSON reader's or
// the field reader's error for a body that is not the expected document.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "region/dto_region.h"

namespace kelvaro::restapi::alertapi {

// The regions reply: the top level of the region tree under "states"; empty when the key is
// missing or null.
[[nodiscard]] Result<std::vector<region::DtoRegion>> DecodeRegionsReply(std::string_view body);
// The alerts reply: a JSON array of regions with their alerts; null reads as an empty list.
[[nodiscard]] Result<std::vector<DtoRegionAlert>> DecodeAlertsReply(std::string_view body);
// The reply for one region: the first record of its array, or none for an empty array.
[[nodiscard]] Result<std::optional<DtoRegionAlert>> DecodeAlertInRegionReply(std::string_view body);
// The status reply's lastActionIndex; 0 when the key is missing or null.
[[nodiscard]] Result<uint64_t> DecodeStatusReply(std::string_view body);

}  // namespace kelvaro::restapi::alertapi

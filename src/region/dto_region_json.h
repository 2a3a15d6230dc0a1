#pragma once

// JSON form of DtoRegion, shared by the alert client and the subscription file. Include only from
// .cpp files.

#include "common/wire/json.h"
#include "region/dto_region.h"

namespace kelvaro::region {

// Decodes one region object; null reads as an empty region. A tree nested deeper than
// kMaxRegionDepth levels is an error.
Result<DtoRegion> DecodeRegion(const json::Json& value);
// Decodes an array of region objects, each the top of a tree; null reads as none.
Result<std::optional<std::vector<DtoRegion>>> DecodeRegionList(const json::Json& value);
json::OrderedJson EncodeRegion(const DtoRegion& region);

}  // namespace kelvaro::region

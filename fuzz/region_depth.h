#pragma once

// The depth of a decoded region tree, for the targets that check the decoder's nesting limit.

#include <algorithm>
#include <vector>

#include "region/dto_region.h"

namespace kelvaro::fuzz {

// The deepest tree the region decoder lets through.
using region::kMaxRegionDepth;

// 1 for a region without children. Recursive, which is safe only on trees that the decoder made.
inline int RegionDepth(const region::DtoRegion& region) {
  int deepest = 0;
  for (const auto& child : region.Children()) deepest = std::max(deepest, RegionDepth(child));
  return deepest + 1;
}

inline int RegionDepth(const std::vector<region::DtoRegion>& regions) {
  int deepest = 0;
  for (const auto& region : regions) deepest = std::max(deepest, RegionDepth(region));
  return deepest;
}

}  // namespace kelvaro::fuzz

/*
 * Builds the display lines of one region without recursion, so a childless region gives a single
 * line.
 */
#include "region/dto_region.h"

namespace kelvaro::region {

std::vector<std::string> RegionWithChildrenLines(const DtoRegion& region) {
  std::vector<std::string> lines{region.RegionName};
  for (const DtoRegion& child : region.Children()) lines.push_back("    " + child.RegionName);
  return lines;
}

}  // namespace kelvaro::region

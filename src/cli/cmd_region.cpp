/*
 * Gets the regions from the alert service, sorts them by name and prints them as a two-level list;
 * `monitor add` uses the same fetch.
 */
#include "cli/cmd_region.h"

#include <algorithm>

#include "cli/cli_internal.h"
#include "cli_utils/utils.h"
#include "restapi/alertapi/api_ukraine_alert.h"

namespace kelvaro::cli {

using region::DtoRegion;

// Only the top level is sorted, and equal names keep the service's order. `monitor add` picks by
// position in this list, so reordering changes what a typed number means.
Result<std::vector<DtoRegion>> fetchRegions(cli_utils::Console& console,
                                            const restapi::alertapi::ApiUkraineAlert& alertApi) {
  console.Text("Fetching regions...\n");
  console.Line("");
  auto regions = alertApi.Regions();
  // The progress lines are already on the console when this fails.
  if (!regions) return std::unexpected(regions.error());
  // std::string compares bytes as unsigned char: UTF-8 byte order, whatever the locale.
  std::ranges::stable_sort(*regions, {}, &DtoRegion::RegionName);
  return regions;
}

Result<void> Regions(cli_utils::Console& console, const restapi::alertapi::ApiUkraineAlert& alertApi) {
  const auto regions = fetchRegions(console, alertApi);
  if (!regions) return std::unexpected(regions.error());
  // An empty list prints no region lines and still succeeds.
  for (const DtoRegion& region : *regions) {
    console.Line(region.RegionId + "\t" + region.RegionName);
    for (const DtoRegion& child : region.Children()) console.Line("\t" + child.RegionId + "\t" + child.RegionName);
  }
  return {};
}

}  // namespace kelvaro::cli

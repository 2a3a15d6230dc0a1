#include "storage/region_index.h"

namespace kelvaro::storage {

using region::DtoRegion;

void RegionIndex::Rebuild(const std::vector<Subscription>& subscriptions) {
  byId_.clear();
  for (size_t i = 0; i < subscriptions.size(); ++i) add(subscriptions[i].Region, i);
}

void RegionIndex::add(const DtoRegion& region, size_t subscription) {
  // The first place in depth-first order wins, as a search would find it first.
  byId_.try_emplace(region.RegionId, Hit{&region, subscription});
  for (const DtoRegion& child : region.Children()) add(child, subscription);
}

std::optional<RegionIndex::Hit> RegionIndex::Find(const std::string& regionId) const {
  const auto it = byId_.find(regionId);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvaro::storage

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "region/dto_region.h"
#include "storage/subscriptions.h"

namespace kelvaro::storage {

// Where a region id stands among the subscriptions: the first subscription (in file order) whose
// region tree holds it, and the first region with that id in that tree, depth first. This is what
// searching the region list and then the subscription list gives, without scanning every tree.
class RegionIndex {
 public:
  struct Hit {
    const region::DtoRegion* region;
    size_t subscription;
  };

  // The index refers into `subscriptions`, which must not change while the index is used.
  void Rebuild(const std::vector<Subscription>& subscriptions);
  std::optional<Hit> Find(const std::string& regionId) const;

 private:
  void add(const region::DtoRegion& region, size_t subscription);
  std::unordered_map<std::string, Hit> byId_;
};

}  // namespace kelvaro::storage

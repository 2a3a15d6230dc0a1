#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvaro::region {

// One region of the alert service's region tree, as the service gives it and as subscriptions store it.
struct DtoRegion {
  std::string RegionId;
  std::string RegionName;
  std::string RegionType;
  // The child regions themselves (not their ids), nested to any depth. None when the service sent no
  // list (written back as null); an empty list for a region without children (written as []).
  std::optional<std::vector<DtoRegion>> RegionChildIds;

  // The children, or an empty list when there are none.
  const std::vector<DtoRegion>& Children() const {
    static const std::vector<DtoRegion> kNone;
    return RegionChildIds ? *RegionChildIds : kNone;
  }
  friend bool operator==(const DtoRegion&, const DtoRegion&) = default;
};

// The region as the console shows it, one text per line without the line feed: its RegionName, then
// each direct child's RegionName after four spaces, in list order. The children's children are not
// shown.
std::vector<std::string> RegionWithChildrenLines(const DtoRegion& region);

}  // namespace kelvaro::region

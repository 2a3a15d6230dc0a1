#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvaro::region {

// The deepest region tree that decodes (1 for a region without children): the service's own tree is
// three levels deep. Every region tree in the program comes from the decoder (the alert service's
// replies and storage.data), so this limit also bounds the recursion of the record's destructor,
// comparison and encoder and of every walk over the tree; a deeper tree would overflow the stack.
inline constexpr int kMaxRegionDepth = 64;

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

/*
 * Turns JSON into region trees and back. The two decoders in the anonymous namespace call each
 * other, one for a single region and one for a list, and carry the depth down so that the nesting
 * limit is checked at each region. The first error anywhere in a tree ends the whole decoding and
 * is passed up unchanged.
 */
#include "region/dto_region_json.h"

#include <string>

namespace kelvaro::region {
namespace {

Result<std::optional<std::vector<DtoRegion>>> decodeRegionList(const json::Json& value, int depth);

// Decodes one region at `depth` (1 for a region of the top level).
Result<DtoRegion> decodeRegion(const json::Json& value, int depth) {
  // Checked before the value is looked at, so a region at depth 64 may hold an empty child list,
  // but its first child, at depth 65, fails the whole tree.
  if (depth > kMaxRegionDepth) {
    return Fail("region tree nested deeper than " + std::to_string(kMaxRegionDepth) + " levels");
  }
  DtoRegion region;
  const auto isObject = json::ExpectObject(value, "region");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return region;
  if (auto r = json::ReadString(value, "regionId", region.RegionId); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "regionName", region.RegionName); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "regionType", region.RegionType); !r) return std::unexpected(r.error());
  // A missing key leaves the children as none, the same as an explicit null, so both are written
  // back as null.
  if (const json::Json* children = json::Find(value, "regionChildIds")) {
    auto list = decodeRegionList(*children, depth + 1);
    if (!list) return std::unexpected(list.error());
    region.RegionChildIds = std::move(*list);
  }
  return region;
}

// Decodes a list of regions that stand at `depth`.
Result<std::optional<std::vector<DtoRegion>>> decodeRegionList(const json::Json& value, int depth) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return std::unexpected(json::TypeError(value, "[]DtoRegion", "regionChildIds"));
  std::vector<DtoRegion> list;
  list.reserve(value.size());
  for (const json::Json& element : value) {
    auto region = decodeRegion(element, depth);
    if (!region) return std::unexpected(region.error());
    list.push_back(std::move(*region));
  }
  return list;
}

}  // namespace

Result<DtoRegion> DecodeRegion(const json::Json& value) { return decodeRegion(value, 1); }

Result<std::optional<std::vector<DtoRegion>>> DecodeRegionList(const json::Json& value) {
  return decodeRegionList(value, 1);
}

json::OrderedJson EncodeRegion(const DtoRegion& region) {
  json::OrderedJson out = json::OrderedJson::object();
  out["regionId"] = region.RegionId;
  out["regionName"] = region.RegionName;
  out["regionType"] = region.RegionType;
  // An empty list takes this branch and stays [], which keeps it distinct from none when the tree
  // is read again.
  if (region.RegionChildIds) {
    json::OrderedJson children = json::OrderedJson::array();
    for (const DtoRegion& child : *region.RegionChildIds) children.push_back(EncodeRegion(child));
    out["regionChildIds"] = std::move(children);
  } else {
    out["regionChildIds"] = nullptr;
  }
  return out;
}

}  // namespace kelvaro::region

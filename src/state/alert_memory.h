#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "region/alert_type.h"

namespace kelvaro::state {

// The version of the state file's format that this service writes; version 1 is still read.
inline constexpr int64_t kStateFormat = 2;
// A state file larger than this is not read: no list of regions under alert comes near it.
inline constexpr size_t kMaxStateFileBytes = 4 << 20;
// The longest region id the memory holds.
inline constexpr size_t kMaxRegionIdBytes = 256;
// The most regions either list of a memory holds: well above the country's regions and districts.
// A stored memory with more is refused as unusable.
inline constexpr size_t kMaxRemembered = 10000;

// What the memory holds of one region: its id and, once known, its alert types. Among the alerts,
// the types people were told of; among the pending regions, the types whose SMS was under way.
struct RegionEntry {
  std::string Id;
  // None: not known, for a region remembered before the types were (format 1, or an entry written
  // without them); the region is then remembered as a whole. Never an empty set.
  std::optional<region::AlertTypeSet> Types = std::nullopt;

  friend bool operator==(const RegionEntry&, const RegionEntry&) = default;
};

// Regions, each with its entry, in the order they joined: finding, adding or removing one takes
// constant time, whatever the size. Not thread-safe.
class RegionSet {
 public:
  using const_iterator = std::list<RegionEntry>::const_iterator;

  RegionSet() = default;
  RegionSet(std::initializer_list<std::string> ids);
  RegionSet(const RegionSet& other);
  RegionSet& operator=(const RegionSet& other);
  RegionSet(RegionSet&&) noexcept = default;
  RegionSet& operator=(RegionSet&&) noexcept = default;

  bool Contains(std::string_view id) const { return index_.contains(id); }
  // The entry of `id`; null when it is not in the set.
  const RegionEntry* Find(std::string_view id) const;
  // Adds `entry` at the end; false (and the set unchanged) when its id is in the set already.
  bool Insert(RegionEntry entry);
  bool Insert(std::string id) { return Insert(RegionEntry{std::move(id)}); }
  // Gives the entry of `id` these types, in its place; false when `id` is not in the set.
  bool SetTypes(std::string_view id, std::optional<region::AlertTypeSet> types);
  // False when `id` was not in the set.
  bool Erase(std::string_view id);
  void Clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // The ids in order.
  std::vector<std::string> Ids() const;

  // The same entries in the same order.
  friend bool operator==(const RegionSet& a, const RegionSet& b) { return a.entries_ == b.entries_; }

 private:
  std::list<RegionEntry> entries_;
  // Each id (a view of its entry's, which a list never moves) to its entry.
  std::unordered_map<std::string_view, std::list<RegionEntry>::iterator> index_;
};

// The memory of alerts as it outlives the process. It follows the SMS, not the decisions: `Alerts`
// are the regions under alert as far as people were texted; `Pending` the regions whose last SMS may
// not have reached the people (it was about to leave, or under way, when the memory was written). A
// start that takes the memory over texts each pending region what its state then calls for: its
// alarm when it is under alert, its clear when it is not. `ConfirmedAt` is the last moment at which
// the memory was known to match the alert service, by which a later start judges whether it may
// still be trusted.
struct AlertMemory {
  RegionSet Alerts;
  RegionSet Pending;
  std::chrono::sys_seconds ConfirmedAt{};

  friend bool operator==(const AlertMemory&, const AlertMemory&) = default;
};

// The memory as the state file holds it, a JSON object, the regions in their sets' order, each
// region's types (when known) by their service names in the order of region::AlertType:
//   {"format":2,"confirmedAt":"2026-12-18T10:00:00Z","alerts":[{"id":"31","types":["AIR","CHEMICAL"]},
//    {"id":"1293"}],"pending":[{"id":"31","types":["CHEMICAL"]}]}
std::string EncodeAlertMemory(const AlertMemory& memory);

// Reads a state file's text back, in this format or in format 1
// ({"format":1,"confirmedAt":"...","alertRegionIds":["31","1293"]}, whose ids are the alerts, none
// pending). Refused, with the reason: text that is not a JSON object, a missing or unknown "format",
// a missing or malformed "confirmedAt", and lists that are not lists of distinct regions (ids
// non-empty, at most kMaxRegionIdBytes of valid UTF-8 without control characters; in format 2 each
// an object with its "id", maybe its "types", and no key this version does not know; "types" a
// non-empty list of distinct names of region::AlertTypeName, "UNKNOWN" included) or that hold more
// than kMaxRemembered regions. A region without "types" has them not known.
[[nodiscard]] Result<AlertMemory> DecodeAlertMemory(std::string_view text);

// Why a state file gave no memory.
enum class ReadProblem {
  kMissing,   // there is no file by that name: a first start
  kUnusable,  // a file that cannot be read, or whose content is no memory
};

struct ReadFailure {
  ReadProblem Problem;
  Error Reason;  // names the file
};

// Reads and decodes the state file at `path`.
[[nodiscard]] std::expected<AlertMemory, ReadFailure> ReadStateFile(const std::filesystem::path& path);

// The one other file the service writes beside the state file: "<path>.tmp".
std::filesystem::path TemporarySibling(const std::filesystem::path& path);

// Replaces the state file with `memory` so that a reader, or a start after a crash or a power cut,
// finds the old memory or the new one whole: the temporary sibling is written, flushed to disk and
// renamed over `path`, and the rename is flushed to disk with its folder. On failure the file at
// `path` is left as it was.
[[nodiscard]] Result<void> WriteStateFile(const std::filesystem::path& path, const AlertMemory& memory);

}  // namespace kelvaro::state

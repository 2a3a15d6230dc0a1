/*
 * Numbers the SMS of alert changes and judges by number whether one is still current. Changed()
 * sets to 0 what a change makes stale, Decided() then stores the new number and StillCurrent()
 * compares; in the reverse order the number just given would be wiped. One mutex covers all three,
 * since deciding and asking share the map.
 */
#include "server/delivery/alert_changes.h"

namespace kelvaro::server::delivery {

using Source = sms::AlertChange::Source;

void AlertChangeRecord::Changed(const std::string& regionId, region::AlertTypeSet before, region::AlertTypeSet after) {
  const std::scoped_lock lock(mutex_);
  Latest& latest = latest_[regionId];
  // A region that comes under alert, or leaves it, makes the region's texts before it stale; a
  // type that starts or ends, its own texts. No SMS is numbered 0.
  if (before.Empty() != after.Empty()) latest.region = 0;
  // The types found in just one of the two sets: going from {X, Y} to {Y, Z} resets X and Z, while
  // Y's own text stays current.
  for (const region::AlertType type : before.Minus(after).Union(after.Minus(before)).Types()) {
    latest.types[static_cast<size_t>(type)] = 0;
  }
}

sms::AlertChange AlertChangeRecord::Decided(std::string regionId, std::string regionName, sms::AlertChange::Kind kind,
                                            region::AlertTypeSet types, Source source) {
  const std::scoped_lock lock(mutex_);
  Latest& latest = latest_[regionId];
  ++sequence_;
  if (source == Source::kRegion) {
    latest.region = sequence_;
  } else {
    for (const region::AlertType type : types.Types()) latest.types[static_cast<size_t>(type)] = sequence_;
  }
  return {std::move(regionId), std::move(regionName), kind, sequence_, source, types};
}

bool AlertChangeRecord::StillCurrent(const sms::AlertChange& change) const {
  const std::scoped_lock lock(mutex_);
  const auto it = latest_.find(change.regionId);
  if (it == latest_.end()) return false;
  const Latest& latest = it->second;
  if (change.source == Source::kRegion) return latest.region == change.sequence;
  // Without this an empty set would pass the loop below and count as current.
  if (change.types.Empty()) return false;
  for (const region::AlertType type : change.types.Types()) {
    if (latest.types[static_cast<size_t>(type)] != change.sequence) return false;
  }
  return true;
}

}  // namespace kelvaro::server::delivery

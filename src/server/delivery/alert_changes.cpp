#include "server/delivery/alert_changes.h"

namespace kelvaro::server::delivery {

sms::AlertChange AlertChangeRecord::Decided(std::string regionId, std::string regionName, sms::AlertChange::Kind kind) {
  const std::scoped_lock lock(mutex_);
  Latest& latest = latest_[regionId];
  latest.change = ++sequence_;
  if (kind == sms::AlertChange::Kind::kAlarm) latest.alarm = sequence_;
  return {std::move(regionId), std::move(regionName), kind, sequence_};
}

bool AlertChangeRecord::StillCurrent(const sms::AlertChange& change) const {
  const std::scoped_lock lock(mutex_);
  const auto it = latest_.find(change.regionId);
  if (it == latest_.end()) return false;
  if (change.kind == sms::AlertChange::Kind::kAlarm) return it->second.change == change.sequence;
  return it->second.alarm < change.sequence;
}

}  // namespace kelvaro::server::delivery

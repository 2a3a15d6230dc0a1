#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "region/alert_type.h"
#include "server/sms/sms_follower.h"

namespace kelvaro::server::delivery {

// Whether an alert change is still worth telling again: what a second try of its SMS asks.
class IChangeCurrency {
 public:
  virtual ~IChangeCurrency() = default;
  // For the region's alarm: this region's alert is still on (no clear, and no newer alarm, came
  // after it). For the region's clear: no newer alarm of this region went out. For a type's own
  // alarm: that type's alert is still on; for a type's own clear: that type did not start again.
  virtual bool StillCurrent(const sms::AlertChange& change) const = 0;
};

// The alert changes as the observer decides them, region by region: the observer records each
// change of a region's alert types here and numbers each of its SMS as it decides them, and the
// follower of deliveries asks whether one is still current. Thread-safe.
class AlertChangeRecord final : public IChangeCurrency {
 public:
  // The alert types of `regionId` went from `before` to `after` (empty: not under alert), whether
  // or not an SMS tells of it. Call before numbering the change's SMS.
  void Changed(const std::string& regionId, region::AlertTypeSet before, region::AlertTypeSet after);
  // Records the SMS of a change of `regionId` the observer just decided and returns its change,
  // numbered: the region's alarm or clear text, or the own text of the one type in `types`.
  sms::AlertChange Decided(std::string regionId, std::string regionName, sms::AlertChange::Kind kind,
                           region::AlertTypeSet types = {},
                           sms::AlertChange::Source source = sms::AlertChange::Source::kRegion);
  bool StillCurrent(const sms::AlertChange& change) const override;

 private:
  // The SMS still current in one region: the sequence of the region's latest text, and of each
  // type's latest own text; 0 when none is, since the region or the type changed after it.
  struct Latest {
    uint64_t region = 0;
    std::array<uint64_t, region::kAlertTypeCount> types{};
  };
  mutable std::mutex mutex_;
  uint64_t sequence_ = 0;                           // guarded by mutex_
  std::unordered_map<std::string, Latest> latest_;  // guarded by mutex_
};

}  // namespace kelvaro::server::delivery

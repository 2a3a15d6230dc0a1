#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/sms/sms_follower.h"

namespace kelvaro::server::delivery {

// Whether an alert change is still worth telling again: what a second try of its SMS asks.
class IChangeCurrency {
 public:
  virtual ~IChangeCurrency() = default;
  // For an alarm: this region's alert is still on (no clear, and no newer alarm, came after it).
  // For a clear: no newer alarm of this region went out.
  virtual bool StillCurrent(const sms::AlertChange& change) const = 0;
};

// The alert changes as the observer decides them, region by region: the observer numbers each
// change here as it decides it, and the follower of deliveries asks whether one is still current.
// Thread-safe.
class AlertChangeRecord final : public IChangeCurrency {
 public:
  // Records the change of `regionId` the observer just decided and returns it, numbered.
  sms::AlertChange Decided(std::string regionId, std::string regionName, sms::AlertChange::Kind kind);
  bool StillCurrent(const sms::AlertChange& change) const override;

 private:
  struct Latest {
    uint64_t change = 0;  // the sequence of the region's latest change
    uint64_t alarm = 0;   // the sequence of its latest alarm
  };
  mutable std::mutex mutex_;
  uint64_t sequence_ = 0;                           // guarded by mutex_
  std::unordered_map<std::string, Latest> latest_;  // guarded by mutex_
};

}  // namespace kelvaro::server::delivery

#pragma once

// Which SMS a subscription sends when the alert types of one of its regions change.

#include <vector>

#include "region/alert_type.h"
#include "storage/sms_template.h"
#include "storage/subscriptions.h"

namespace kelvaro::storage {

// The subscription's own text for the start (TypeAlarmSms) or the end (TypeClearSms) of alerts of
// `type`, pointing into `subscription`; null for kUnnamed, for a type it has no text for, and for
// one whose text is empty (its template went missing): the region's texts apply to those.
const SmsTemplate* TypeAlarmSms(const Subscription& subscription, region::AlertType type);
const SmsTemplate* TypeClearSms(const Subscription& subscription, region::AlertType type);

// One SMS that a change of a region's alert types sends to a subscription's phones.
struct TypeChangeSms {
  enum class Kind { kAlarm, kClear };  // it tells of alerts that started, or of alerts that ended
  enum class Source { kType, kRegion };  // the type's own text, or the subscription's AlarmSms/ClearSms

  Kind What = Kind::kAlarm;
  Source From = Source::kRegion;
  // The types whose start or end it tells: the one type of a type's own text; for the region's
  // text, every type that started without a text of its own, or every type that ended.
  region::AlertTypeSet Types;
  // A copy of the text to send.
  SmsTemplate Text;

  friend bool operator==(const TypeChangeSms&, const TypeChangeSms&) = default;
};

// What one change of a region's alert types sends to one subscription.
struct TypeChange {
  // In sending order: the ends before the starts, the region's text before the types' own.
  std::vector<TypeChangeSms> Sms;
  // The types that started or ended and that no SMS tells of. Each type that started or ended is
  // either here or in the Types of exactly one SMS.
  region::AlertTypeSet Untold;

  friend bool operator==(const TypeChange&, const TypeChange&) = default;
};

// The SMS for a region whose active types were `before` and are now `after` (empty: not under
// alert), for `subscription`:
// - the region comes under alert: each type that started with a text of its own sends that text,
//   and AlarmSms goes out once if any type started without one;
// - the region stays under alert: a type that started sends its own alarm text, one that ended its
//   own clear text, and nothing is sent for a type without one;
// - the region's last alerts end: ClearSms, once.
// A subscription without texts by type therefore gets exactly one AlarmSms when the region comes
// under alert, one ClearSms when it is clear again, and nothing in between. Pure: the caller
// sends, prints and remembers.
TypeChange SmsForTypeChange(region::AlertTypeSet before, region::AlertTypeSet after, const Subscription& subscription);

}  // namespace kelvaro::storage

/*
 * Decides which SMS one change of a region's active alert types sends, from the two type sets and
 * the subscription alone. The set differences give the ended and the started types. When the last
 * alert ends, one region text covers them all; otherwise each type is looked up through typeText,
 * and one without a text goes to the region's alarm SMS or to Untold.
 */
#include "storage/type_texts.h"

#include <map>
#include <string>

namespace kelvaro::storage {
namespace {

using region::AlertType;
using region::AlertTypeSet;

const SmsTemplate* typeText(const std::map<std::string, SmsTemplate>& texts, AlertType type) {
  if (type == AlertType::kUnnamed) return nullptr;
  const auto it = texts.find(std::string(region::AlertTypeName(type)));
  if (it == texts.end() || it->second.Message.empty()) return nullptr;
  return &it->second;
}

}  // namespace

const SmsTemplate* TypeAlarmSms(const Subscription& subscription, AlertType type) {
  return typeText(subscription.AlarmSmsByType, type);
}

const SmsTemplate* TypeClearSms(const Subscription& subscription, AlertType type) {
  return typeText(subscription.ClearSmsByType, type);
}

TypeChange SmsForTypeChange(AlertTypeSet before, AlertTypeSet after, const Subscription& subscription) {
  using Kind = TypeChangeSms::Kind;
  using Source = TypeChangeSms::Source;
  TypeChange change;
  const AlertTypeSet ended = before.Minus(after);
  const AlertTypeSet started = after.Minus(before);

  // Going from {AIR, CHEMICAL} to {} gives one SMS that tells of both, even if CHEMICAL has a
  // clear text of its own.
  if (!before.Empty() && after.Empty()) {
    change.Sms.push_back({Kind::kClear, Source::kRegion, ended, subscription.ClearSms});
    return change;
  }
  for (const AlertType type : ended.Types()) {
    if (const SmsTemplate* own = TypeClearSms(subscription, type)) {
      change.Sms.push_back({Kind::kClear, Source::kType, {type}, *own});
    } else {
      change.Untold.Insert(type);
    }
  }

  // Held back because the region's SMS goes out first, and whether it is needed is known only
  // after the loop.
  std::vector<TypeChangeSms> ownAlarms;
  AlertTypeSet withoutOwn;
  for (const AlertType type : started.Types()) {
    if (const SmsTemplate* own = TypeAlarmSms(subscription, type)) {
      ownAlarms.push_back({Kind::kAlarm, Source::kType, {type}, *own});
    } else {
      withoutOwn.Insert(type);
    }
  }
  if (before.Empty() && !withoutOwn.Empty()) {
    // A region that comes under alert is always texted: the types without a text of their own share
    // the region's one SMS.
    change.Sms.push_back({Kind::kAlarm, Source::kRegion, withoutOwn, subscription.AlarmSms});
  } else {
    change.Untold = change.Untold.Union(withoutOwn);
  }
  change.Sms.insert(change.Sms.end(), ownAlarms.begin(), ownAlarms.end());
  return change;
}

}  // namespace kelvaro::storage

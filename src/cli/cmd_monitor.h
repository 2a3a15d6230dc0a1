#pragma once

#include <cstdint>

#include "common/error.h"

namespace kelvaro::cli_utils {
class Console;
}
namespace kelvaro::restapi::alertapi {
class ApiUkraineAlert;
}
namespace kelvaro::storage {
class Storage;
struct Subscription;
}

namespace kelvaro::cli {

// `monitor`: each subscription numbered from 1 ("<n>\t" before its region line), as the console
// prints subscriptions. Fails with the read error of storage.data, unchanged ("0 items in
// storage.data" when there is none).
[[nodiscard]] Result<void> Monitor(cli_utils::Console& console, const storage::Storage& storage);

// `monitor add`: the dialogue that builds one subscription (one region from the alert service, the
// children chosen, the phone numbers, the alarm and clear templates) and appends it to storage.data.
// When templates.conf holds no usable template the region alone is saved, with no phones and empty
// templates. Every failure ends the dialogue with nothing saved: the service's error, "choose only
// one region to observe", a region or child number that is not in the list, a choice that yields
// no region or no child, the end of the input before the phone numbers were closed with "q",
// "invalid template index", or the save's error. An invalid phone number is reported and asked again.
[[nodiscard]] Result<void> MonitorAdd(cli_utils::Console& console, const storage::Storage& storage,
                                      const restapi::alertapi::ApiUkraineAlert& alertApi);

// `monitor remove`: shows subscription `number` (1-based, as listed) and removes it when the answer
// is exactly "y"; any other answer changes nothing and is no error. Fails with "invalid record
// number" for a number outside the list, with the read or write error, or when storage.data changed
// since it was read (then nothing is removed).
[[nodiscard]] Result<void> MonitorRemove(cli_utils::Console& console, const storage::Storage& storage,
                                         int64_t number);

// Console lines of one subscription, in this order: the region with its direct children, "Phones:",
// the numbers joined by ", " (an empty line when there are none), "Templates:", then each template
// that has a Name or a Message, labelled "\tOnAlarmStarted:  " or "\tOnAlarmFinished: ", with its Name,
// Title and Message separated by tabs; then, only when it has texts by alert type, "Templates by alert
// type:" and those texts (as `types` shows them). Nothing of it is logged.
void PrintSubscription(cli_utils::Console& console, const storage::Subscription& subscription);

}  // namespace kelvaro::cli

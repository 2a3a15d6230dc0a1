#pragma once

// The JSON form of the two data files: storage.data holds a JSON array of subscriptions and
// templates.conf one of SMS templates.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/sms_template.h"
#include "storage/subscriptions.h"

namespace kelvaro::storage {

// The records of a file's text in file order; null reads as none. Text that is not JSON, a document
// that is not an array, or a record of the wrong shape is an error (the JSON or field reader's).
[[nodiscard]] Result<std::vector<Subscription>> DecodeSubscriptions(std::string_view text);
[[nodiscard]] Result<std::vector<SmsTemplate>> DecodeSmsTemplates(std::string_view text);

// The exact bytes that the data files hold for these lists; they decode to the same lists.
std::string EncodeSubscriptions(const std::vector<Subscription>& subscriptions);
std::string EncodeSmsTemplates(const std::vector<SmsTemplate>& templates);

}  // namespace kelvaro::storage

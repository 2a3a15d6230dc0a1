#pragma once

// Pieces that the files of the cli package share; no other package includes this header.

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "region/dto_region.h"
#include "storage/sms_template.h"
#include "storage/subscriptions.h"

namespace kelvaro::cli_utils {
class Console;
}
namespace kelvaro::restapi::alertapi {
class ApiUkraineAlert;
}

namespace kelvaro::cli {

// Writes "Fetching regions..." and an empty console line, then asks the alert service for its
// regions. On success returns the top level sorted by RegionName, byte for byte (no locale rules);
// each region's children keep the service's order. The service's error is returned unchanged.
[[nodiscard]] Result<std::vector<region::DtoRegion>> fetchRegions(
    cli_utils::Console& console, const restapi::alertapi::ApiUkraineAlert& alertApi);

// The phone rule of `monitor add`: true when `text` is 9 to 12 bytes long, holds no letter, and the
// phone-number library reads it, with Ukraine as the default region, as a valid number without an
// extension.
bool acceptsPhoneNumber(const std::string& text);

// The type names that `subscription` has an alarm or a clear text for: the known types in their
// order, then any other names in byte order.
std::vector<std::string> typeNames(const storage::Subscription& subscription);
// For each of typeNames (or for `type` alone): a line with a tab, the type's name and, in brackets,
// its Ukrainian and English names or that the alert service names no such type; then its alarm and
// clear texts, labelled and laid out as PrintSubscription shows the subscription's own, one tab
// further in.
void printTypeTexts(cli_utils::Console& console, const storage::Subscription& subscription);
void printTypeTexts(cli_utils::Console& console, const storage::Subscription& subscription, const std::string& type);

// One template as the listing shows it: its 1-based number, a tab, Name, a tab, Title, a tab, Message.
std::string templateLine(size_t number, const storage::SmsTemplate& smsTemplate);
// One console line per template, numbered from 1 in list order.
void printTemplates(cli_utils::Console& console, const std::vector<storage::SmsTemplate>& templates);

}  // namespace kelvaro::cli

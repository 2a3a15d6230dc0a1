/*
 * Shows, sets and removes the SMS templates that a subscription keeps for single alert types, held
 * in two maps keyed by type name, one for alarms and one for clears. Each command reads the
 * subscriptions, picks one by its 1-based number and prints its region lines. The two commands
 * that change something then run a console dialogue, edit a copy of the list and hand storage both
 * the list as read and the copy. Each failed step returns its error at once, and the write comes
 * after the last answer, so a dialogue that is broken off leaves the file alone.
 */
#include "cli/cmd_alert_types.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_internal.h"
#include "cli_utils/utils.h"
#include "common/text/shown_text.h"
#include "region/alert_type.h"
#include "storage/storage.h"

namespace kelvaro::cli {
namespace {

using cli_utils::Console;
using storage::SmsTemplate;
using storage::Subscription;

// A type name comes from a file that anyone with the right may have written by hand.
constexpr size_t kMaxShownTypeBytes = 64;

// How people know the type, or that the alert service does not name it.
std::string knownAs(const std::string& type) {
  // The match is on the exact name, so a spelling that differs only in letter case counts as
  // unknown.
  for (const region::NamedAlertType& named : region::kNamedAlertTypes) {
    if (named.Name == type) return std::string(named.Ukrainian) + ", " + std::string(named.English);
  }
  return "not a type the alert service names";
}

// For display only: lookups and erasures in the maps must use the full name, as a shortened one
// could miss its key.
std::string shownType(const std::string& type) { return ShownLine(type, kMaxShownTypeBytes); }

// With 3 subscriptions, numbers 1 to 3 give indexes 0 to 2 and 4 fails; an empty list refuses
// every number. The test for less than 1 must stay, because 0 would pass the size test and then
// wrap round to a huge index.
Result<Subscription> chooseSubscription(const std::vector<Subscription>& subscriptions, int64_t number) {
  if (number < 1 || static_cast<uint64_t>(number) > subscriptions.size()) return Fail("invalid record number");
  return subscriptions[static_cast<size_t>(number) - 1];
}

// The first number of the answer picks an entry of a list of `count`, counted from 1.
Result<size_t> chooseIndex(Console& console, size_t count, std::string_view error) {
  // Taking the front needs an answer with at least one number in it.
  const int64_t number = console.KeyboardReadIntArr().front();
  if (number < 1 || static_cast<uint64_t>(number) > count) return Fail(std::string(error));
  return static_cast<size_t>(number) - 1;
}

// A template of the listing, or none for the answer 0.
Result<std::optional<SmsTemplate>> chooseTemplateOrNone(Console& console, const std::vector<SmsTemplate>& templates) {
  const int64_t number = console.KeyboardReadIntArr().front();
  // The answer 0 is a success that holds an empty optional, not an error, so callers test the
  // Result first and the optional inside it second.
  if (number == 0) return std::optional<SmsTemplate>();
  if (number < 1 || static_cast<uint64_t>(number) > templates.size()) return Fail("invalid template index");
  return std::optional<SmsTemplate>(templates[static_cast<size_t>(number) - 1]);
}

// Numbers start at 1 in the order of the list, so chooseIndex must be given the size of this same
// list for its result to index it.
void printNumberedTypes(Console& console, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    console.Line(std::to_string(i + 1) + "\t" + shownType(names[i]) + "\t" + knownAs(names[i]));
  }
}

// No text removes the key instead of storing an empty template, because typeNames looks only at
// whether a key is present. Erasing a key that is absent does nothing.
void setOrErase(std::map<std::string, SmsTemplate>& texts, const std::string& type, std::optional<SmsTemplate> text) {
  if (text) {
    texts[type] = std::move(*text);
  } else {
    texts.erase(type);
  }
}

}  // namespace

std::vector<std::string> typeNames(const Subscription& subscription) {
  std::vector<std::string> names;
  const auto has = [&](const std::string& name) {
    return subscription.AlarmSmsByType.contains(name) || subscription.ClearSmsByType.contains(name);
  };
  for (const region::NamedAlertType& named : region::kNamedAlertTypes) {
    if (has(std::string(named.Name))) names.emplace_back(named.Name);
  }
  std::vector<std::string> others;
  // A name with both texts is collected twice here. Alarm keys X and Y with clear key X give X, Y,
  // X, which sorts to X, X, Y and ends as X, Y.
  for (const auto* texts : {&subscription.AlarmSmsByType, &subscription.ClearSmsByType}) {
    for (const auto& [name, text] : *texts) {
      if (!region::FindNamedAlertType(name)) others.push_back(name);
    }
  }
  // Sorting has to come first, since unique drops only equal neighbours.
  std::ranges::sort(others);
  const auto [first, last] = std::ranges::unique(others);
  others.erase(first, last);
  names.insert(names.end(), others.begin(), others.end());
  return names;
}

void printTypeTexts(Console& console, const Subscription& subscription, const std::string& type) {
  console.Line("\t" + shownType(type) + " (" + knownAs(type) + ")");
  const auto printTemplate = [&](std::string_view label, const std::map<std::string, SmsTemplate>& texts) {
    const auto it = texts.find(type);
    // A type may have just one of the two texts; the other then prints no line.
    if (it == texts.end()) return;
    console.Line("\t\t" + std::string(label) + it->second.Name + "\t" + it->second.Title + "\t" + it->second.Message);
  };
  // The second space after this label makes both labels 17 characters long, so the template names
  // line up.
  printTemplate("OnAlarmStarted:  ", subscription.AlarmSmsByType);
  printTemplate("OnAlarmFinished: ", subscription.ClearSmsByType);
}

void printTypeTexts(Console& console, const Subscription& subscription) {
  for (const std::string& type : typeNames(subscription)) printTypeTexts(console, subscription, type);
}

Result<void> AlertTypeTexts(Console& console, const storage::Storage& storage, int64_t number) {
  const auto subscriptions = storage.ReadSubscriptions();
  if (!subscriptions) return std::unexpected(subscriptions.error());
  const auto subscription = chooseSubscription(*subscriptions, number);
  if (!subscription) return std::unexpected(subscription.error());
  for (const std::string& line : region::RegionWithChildrenLines(subscription->Region)) console.Line(line);
  if (typeNames(*subscription).empty()) {
    console.Line("No templates by alert type");
    return {};
  }
  console.Line("Templates by alert type:");
  printTypeTexts(console, *subscription);
  return {};
}

Result<void> AlertTypeTextsSet(Console& console, const storage::Storage& storage, int64_t number) {
  const auto subscriptions = storage.ReadSubscriptions();
  if (!subscriptions) return std::unexpected(subscriptions.error());
  const auto subscription = chooseSubscription(*subscriptions, number);
  if (!subscription) return std::unexpected(subscription.error());
  // The list read once for the whole dialogue, so the numbers chosen mean what was shown.
  const auto templates = storage.ReadSmsTemplates();
  if (!templates) return std::unexpected(templates.error());
  for (const std::string& line : region::RegionWithChildrenLines(subscription->Region)) console.Line(line);

  console.Text("Choose alert type:\n");
  std::vector<std::string> known;
  for (const region::NamedAlertType& named : region::kNamedAlertTypes) known.emplace_back(named.Name);
  printNumberedTypes(console, known);
  const auto chosen = chooseIndex(console, known.size(), "invalid alert type index");
  if (!chosen) return std::unexpected(chosen.error());
  const std::string& type = known[*chosen];

  console.Text("Choose template from list for start alert sms of " + type + " (0 for none):\n");
  printTemplates(console, *templates);
  auto alarm = chooseTemplateOrNone(console, *templates);
  if (!alarm) return std::unexpected(alarm.error());
  console.Text("Choose template from list for finish alert sms of " + type + " (0 for none):\n");
  auto clear = chooseTemplateOrNone(console, *templates);
  if (!clear) return std::unexpected(clear.error());
  // One 0 is allowed: 0 for the alarm and 2 for the clear erase the alarm text and store the
  // second template for the clear.
  if (!*alarm && !*clear) return Fail("no template chosen");

  // The edit goes into a copy because the list as read is still needed for the comparison at the
  // write. The index is valid, as chooseSubscription accepted the number for this same list.
  std::vector<Subscription> updated = *subscriptions;
  Subscription& changed = updated[static_cast<size_t>(number) - 1];
  // The map receives the template itself, not its number in the listing.
  setOrErase(changed.AlarmSmsByType, type, std::move(*alarm));
  setOrErase(changed.ClearSmsByType, type, std::move(*clear));
  // Against the list that was read: a subscription added or removed meanwhile must not be lost.
  auto written = storage.RewriteSubscriptionsIfUnchanged(*subscriptions, updated, "nothing was changed");
  if (!written) return written;
  console.Text("Templates by alert type saved successfully\n");
  return {};
}

Result<void> AlertTypeTextsRemove(Console& console, const storage::Storage& storage, int64_t number) {
  const auto subscriptions = storage.ReadSubscriptions();
  if (!subscriptions) return std::unexpected(subscriptions.error());
  const auto subscription = chooseSubscription(*subscriptions, number);
  if (!subscription) return std::unexpected(subscription.error());
  // Any name the file holds can be removed, also one the alert service does not use.
  const std::vector<std::string> names = typeNames(*subscription);
  if (names.empty()) return Fail("subscription " + std::to_string(number) + " has no templates by alert type");
  for (const std::string& line : region::RegionWithChildrenLines(subscription->Region)) console.Line(line);

  console.Text("Choose alert type:\n");
  printNumberedTypes(console, names);
  const auto chosen = chooseIndex(console, names.size(), "invalid alert type index");
  if (!chosen) return std::unexpected(chosen.error());
  const std::string& type = names[*chosen];

  console.Text("Are you really want to remove following item?(enter 'y' or 'n')\n");
  printTypeTexts(console, *subscription, type);
  // The answer "Y" or "yes" also ends here, as a success without a message.
  if (console.KeyboardReadString() != "y") return {};

  std::vector<Subscription> updated = *subscriptions;
  Subscription& changed = updated[static_cast<size_t>(number) - 1];
  // Both maps are cleared of the type, whichever of them held it, so typeNames no longer returns
  // it for this subscription.
  changed.AlarmSmsByType.erase(type);
  changed.ClearSmsByType.erase(type);
  // The success message must wait for this result, since storage can still refuse the write.
  if (auto written = storage.RewriteSubscriptionsIfUnchanged(*subscriptions, updated); !written) return written;
  console.Text("Templates by alert type removed successfully\n");
  return {};
}

}  // namespace kelvaro::cli

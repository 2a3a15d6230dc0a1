#include "cli/cmd_monitor.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include "cli/cli_internal.h"
#include "cli_utils/utils.h"
#include "region/dto_region.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "storage/storage.h"

namespace kelvaro::cli {
namespace {

using cli_utils::Console;
using region::DtoRegion;
using storage::SmsTemplate;
using storage::Subscription;

constexpr std::string_view kChoosePrompt = "Choose region to observe for:";
constexpr size_t kMinPhoneLength = 9;
constexpr size_t kMaxPhoneLength = 12;

// The index as the choice list shows it: at least two digits.
std::string choiceNumber(size_t index) {
  std::string text = std::to_string(index);
  if (text.size() < 2) text.insert(0, 1, '0');
  return text;
}

void printRegions(Console& console, const std::vector<DtoRegion>& regions) {
  for (size_t i = 0; i < regions.size(); ++i) console.Line(choiceNumber(i) + "   " + regions[i].RegionName);
}

// Shows the numbered list and reads one answer. An empty or unreadable answer chooses the whole
// list; otherwise each number picks the region with that index, in the order typed (unreadable
// pieces are skipped). A number that is not in the list ends the dialogue.
Result<std::vector<DtoRegion>> chooseRegionsToObserve(Console& console, std::string_view prompt,
                                                      const std::vector<DtoRegion>& regions) {
  printRegions(console, regions);
  console.Line(prompt);
  const std::vector<int64_t> answer = console.KeyboardReadIntArr();
  if (answer.size() == 1 && answer.front() == -1) return regions;
  std::vector<DtoRegion> chosen;
  for (const int64_t index : answer) {
    // The reader gives -1 for a piece that is not a number.
    if (index == -1) continue;
    if (index < 0 || static_cast<uint64_t>(index) >= regions.size()) {
      return Fail("region number " + std::to_string(index) + " is not in the list");
    }
    chosen.push_back(regions[static_cast<size_t>(index)]);
  }
  return chosen;
}

Result<DtoRegion> chooseRegion(Console& console, const std::vector<DtoRegion>& regions) {
  auto chosen = chooseRegionsToObserve(console, kChoosePrompt, regions);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->size() > 1) return Fail("choose only one region to observe");
  if (chosen->empty()) return Fail("no region chosen");
  return std::move(chosen->front());
}

// The children to observe, in the order chosen; an empty list for a region without children.
Result<std::vector<DtoRegion>> chooseChildren(Console& console, const DtoRegion& region) {
  if (region.Children().empty()) return std::vector<DtoRegion>{};
  auto chosen = chooseRegionsToObserve(console, kChoosePrompt, region.Children());
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return Fail("no child region chosen");
  return chosen;
}

bool hasLetter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

// The text is stored and later sent exactly as typed, so forms that the library would read as
// another text (keypad letters, an extension) are refused.
bool acceptsPhoneNumber(const std::string& text) {
  if (text.size() < kMinPhoneLength || text.size() > kMaxPhoneLength || hasLetter(text)) return false;
  using i18n::phonenumbers::PhoneNumberUtil;
  // The numbering metadata loads here, at the first number, so that other commands start without it.
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  i18n::phonenumbers::PhoneNumber number;
  if (util->Parse(text, "UA", &number) != PhoneNumberUtil::NO_PARSING_ERROR) return false;
  return util->IsValidNumber(number) && !number.has_extension();
}

namespace {

// Reads numbers until the line "q"; each accepted one is kept exactly as typed.
Result<std::vector<std::string>> readPhones(Console& console) {
  console.Text("Input phone number(type 'q' if you want to exit):\n");
  std::vector<std::string> phones;
  for (;;) {
    std::string line = console.KeyboardReadString();
    if (line == "q") return phones;
    // The end of the input gives empty text forever: stop instead of asking again.
    if (line.empty() && console.InputEnded()) return Fail("input ended before the phone numbers were closed with 'q'");
    if (!acceptsPhoneNumber(line)) {
      console.PrintError(Error("invalid phone number"));
      continue;
    }
    console.Line("Added phone number: " + line);
    phones.push_back(std::move(line));
  }
}

// The first number of the answer picks a template, counted from 1; further numbers are ignored.
Result<SmsTemplate> chooseTemplate(Console& console, const std::vector<SmsTemplate>& templates) {
  const int64_t number = console.KeyboardReadIntArr().front();
  if (number < 1 || static_cast<uint64_t>(number) > templates.size()) return Fail("invalid template index");
  return templates[static_cast<size_t>(number) - 1];
}

Result<void> chooseRecipientsAndTemplates(Console& console, const std::vector<SmsTemplate>& templates,
                                          Subscription& subscription) {
  auto phones = readPhones(console);
  if (!phones) return std::unexpected(phones.error());
  subscription.Phones = std::move(*phones);

  console.Text("Choose template from list for start alert sms:\n");
  // The list read once for the whole dialogue, so the numbers chosen mean what was shown.
  printTemplates(console, templates);
  auto alarm = chooseTemplate(console, templates);
  if (!alarm) return std::unexpected(alarm.error());
  subscription.AlarmSms = std::move(*alarm);

  console.Text("Choose template from list for finish alert sms:\n");
  auto clear = chooseTemplate(console, templates);
  if (!clear) return std::unexpected(clear.error());
  subscription.ClearSms = std::move(*clear);
  return {};
}

}  // namespace

void PrintSubscription(Console& console, const Subscription& subscription) {
  for (const std::string& line : region::RegionWithChildrenLines(subscription.Region)) console.Line(line);
  console.Line("Phones:");
  std::string phones;
  if (subscription.Phones) {
    for (const std::string& phone : *subscription.Phones) {
      if (!phones.empty()) phones += ", ";
      phones += phone;
    }
  }
  console.Line(phones);
  console.Line("Templates:");
  const auto printTemplate = [&console](std::string_view label, const SmsTemplate& t) {
    if (t.Name.empty() && t.Message.empty()) return;
    console.Line(std::string(label) + t.Name + "\t" + t.Title + "\t" + t.Message);
  };
  // Both labels are 18 characters wide with their tab, so the values line up.
  printTemplate("\tOnAlarmStarted:  ", subscription.AlarmSms);
  printTemplate("\tOnAlarmFinished: ", subscription.ClearSms);
  // A subscription without texts by type is shown as it always was.
  if (!typeNames(subscription).empty()) {
    console.Line("Templates by alert type:");
    printTypeTexts(console, subscription);
  }
}

Result<void> Monitor(Console& console, const storage::Storage& storage) {
  const auto subscriptions = storage.ReadSubscriptions();
  if (!subscriptions) return std::unexpected(subscriptions.error());
  for (size_t i = 0; i < subscriptions->size(); ++i) {
    console.Text(std::to_string(i + 1) + "\t");
    PrintSubscription(console, (*subscriptions)[i]);
  }
  return {};
}

Result<void> MonitorAdd(Console& console, const storage::Storage& storage,
                        const restapi::alertapi::ApiUkraineAlert& alertApi) {
  const auto regions = fetchRegions(console, alertApi);
  if (!regions) return std::unexpected(regions.error());
  auto region = chooseRegion(console, *regions);
  if (!region) return std::unexpected(region.error());

  Subscription subscription;
  subscription.Region = std::move(*region);
  console.Line("");
  console.Line(subscription.Region.RegionName);
  auto children = chooseChildren(console, subscription.Region);
  if (!children) return std::unexpected(children.error());
  subscription.Region.RegionChildIds = std::move(*children);
  console.Line("");

  // Without usable templates the region alone is saved: no phones, empty templates.
  if (const auto templates = storage.ReadSmsTemplates(); templates) {
    if (auto chosen = chooseRecipientsAndTemplates(console, *templates, subscription); !chosen) return chosen;
  }

  if (auto saved = storage.SaveSubscription(subscription); !saved) return saved;
  console.Text("Subscription saved successfully\n");
  return {};
}

Result<void> MonitorRemove(Console& console, const storage::Storage& storage, int64_t number) {
  const auto subscriptions = storage.ReadSubscriptions();
  if (!subscriptions) return std::unexpected(subscriptions.error());
  if (number < 1 || static_cast<uint64_t>(number) > subscriptions->size()) return Fail("invalid record number");
  const size_t index = static_cast<size_t>(number) - 1;

  console.Text("Are you really want to remove following item?(enter 'y' or 'n')\n");
  PrintSubscription(console, (*subscriptions)[index]);
  if (console.KeyboardReadString() != "y") return {};

  std::vector<Subscription> updated = *subscriptions;
  updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(index));
  // Against the list that was shown: a subscription added or removed meanwhile must not be lost.
  if (auto written = storage.RewriteSubscriptionsIfUnchanged(*subscriptions, updated); !written) return written;
  console.Text("Subscription removed successfully\n");
  return {};
}

}  // namespace kelvaro::cli

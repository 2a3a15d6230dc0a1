// The settings file: TOML text read by Settings::Parse.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "fuzz_check.h"
#include "settings/settings.h"

using kelvaro::fuzz::Require;

namespace {

// Keys nested deeper than about 30,000 levels overflow the TOML reader's stack; the settings refuse
// lines of more than 1000 dots, which is what keeps keys far shallower.
bool eachLineHasAtMost1000Dots(std::string_view text) {
  size_t dots = 0;
  for (const char c : text) {
    dots = c == '\n' ? 0 : dots + (c == '.');
    if (dots > 1000) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kelvaro::fuzz::AsText(data, size);
  const auto settings = kelvaro::settings::Settings::Parse(text, "/cfg");
  if (!settings) {
    Require(!settings.error().Message().empty(), "a refused file has an error text");
    return 0;
  }
  Require(eachLineHasAtMost1000Dots(text), "a line of more than 1000 dots is refused");
  Require(settings->ConfigFolderPath() == "/cfg", "the folder is the one given");
  Require(std::ranges::is_sorted(settings->SmsProviders(), {}, &kelvaro::settings::SmsProvider::SmsProviderPriority),
          "providers are sorted by priority");
  Require(settings->AlertPollingFrequencySeconds() != 0 && settings->AlertTimeoutAfterErrorSeconds() != 0 &&
              settings->MinimumSmsProviderBalance() != 0,
          "a zero counts as absent and takes the default");
  Require(std::ranges::none_of(settings->SmsProviders(), [](const auto& p) { return p.LastError.has_value(); }),
          "a freshly read provider has no error");
  return 0;
}

// The settings file: TOML text read by Settings::Parse.

#include <algorithm>

#include "fuzz_check.h"
#include "settings/settings.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto settings = kelvaro::settings::Settings::Parse(kelvaro::fuzz::AsText(data, size), "/cfg");
  if (!settings) {
    Require(!settings.error().Message().empty(), "a refused file has an error text");
    return 0;
  }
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

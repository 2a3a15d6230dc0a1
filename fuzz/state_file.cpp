// The state file that keeps the memory of alerts across restarts. What decodes must survive a write
// and a second read, and hold only distinct, non-empty ids, no more than the cap, each with its types
// unknown or at least one.

#include <unordered_set>

#include "common/time/utc_time.h"
#include "fuzz_check.h"
#include "state/alert_memory.h"

using kelvaro::fuzz::Require;
namespace state = kelvaro::state;

namespace {

void requireSound(const state::RegionSet& regions) {
  Require(regions.size() <= state::kMaxRemembered, "a list holds no more regions than the cap");
  std::unordered_set<std::string> seen;
  for (const state::RegionEntry& entry : regions) {
    Require(!entry.Id.empty() && entry.Id.size() <= state::kMaxRegionIdBytes, "an id is neither empty nor too long");
    Require(seen.insert(entry.Id).second, "no id is in a list twice");
    Require(regions.Contains(entry.Id), "every region of a list is found in it");
    Require(!entry.Types || !entry.Types->Empty(), "a region's types, when known, are at least one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kelvaro::fuzz::AsText(data, size);
  const auto memory = state::DecodeAlertMemory(text);
  if (!memory) {
    Require(!memory.error().Message().empty(), "a refusal says why");
    return 0;
  }
  requireSound(memory->Alerts);
  requireSound(memory->Pending);
  const std::string written = state::EncodeAlertMemory(*memory);
  const auto reread = state::DecodeAlertMemory(written);
  Require(reread.has_value(), "a written memory reads back");
  Require(*reread == *memory, "a written memory reads back the same");
  Require(state::EncodeAlertMemory(*reread) == written, "writing again gives the same bytes");
  Require(kelvaro::ParseUtcText(kelvaro::UtcText(memory->ConfirmedAt)) == memory->ConfirmedAt, "the time reads back");
  return 0;
}

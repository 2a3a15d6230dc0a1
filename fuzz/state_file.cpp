// The state file that keeps the memory of alerts across restarts. What decodes must survive a write
// and a second read, and hold only distinct, non-empty ids.

#include <unordered_set>

#include "common/utc_time.h"
#include "fuzz_check.h"
#include "state/alert_memory.h"

using kelvaro::fuzz::Require;
namespace state = kelvaro::state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kelvaro::fuzz::AsText(data, size);
  const auto memory = state::DecodeAlertMemory(text);
  if (!memory) {
    Require(!memory.error().Message().empty(), "a refusal says why");
    return 0;
  }
  std::unordered_set<std::string> seen;
  for (const std::string& id : memory->AlertRegionIds) {
    Require(!id.empty() && id.size() <= state::kMaxRegionIdBytes, "an id is neither empty nor too long");
    Require(seen.insert(id).second, "no id is remembered twice");
  }
  const std::string written = state::EncodeAlertMemory(*memory);
  const auto reread = state::DecodeAlertMemory(written);
  Require(reread.has_value(), "a written memory reads back");
  Require(*reread == *memory, "a written memory reads back the same");
  Require(state::EncodeAlertMemory(*reread) == written, "writing again gives the same bytes");
  Require(kelvaro::ParseUtcText(kelvaro::UtcText(memory->ConfirmedAt)) == memory->ConfirmedAt, "the time reads back");
  return 0;
}

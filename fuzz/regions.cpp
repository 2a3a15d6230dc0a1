// The alert service's regions reply.

#include "fuzz_check.h"
#include "region_depth.h"
#include "restapi/alertapi/alert_json.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto regions = kelvaro::restapi::alertapi::DecodeRegionsReply(kelvaro::fuzz::AsText(data, size));
  if (!regions) return 0;
  // A lone region has depth 1 and an empty list has depth 0, so a reply that decodes to no regions
  // passes.
  Require(kelvaro::fuzz::RegionDepth(*regions) <= kelvaro::fuzz::kMaxRegionDepth, "region tree within the limit");
  return 0;
}

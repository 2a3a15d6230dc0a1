// storage.data: the subscriptions file. What decodes must survive a write and a second read.

#include "fuzz_check.h"
#include "region_depth.h"
#include "storage/storage_json.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto subscriptions = kelvaro::storage::DecodeSubscriptions(kelvaro::fuzz::AsText(data, size));
  // Refused input ends the run here; the checks below apply only to what the decoder accepts.
  if (!subscriptions) return 0;
  for (const auto& s : *subscriptions) {
    Require(kelvaro::fuzz::RegionDepth(s.Region) <= kelvaro::fuzz::kMaxRegionDepth, "region tree within the limit");
  }
  // The first written text is not compared with the input bytes. Decoded values are compared
  // first, then the bytes of two successive writes.
  const std::string written = kelvaro::storage::EncodeSubscriptions(*subscriptions);
  const auto reread = kelvaro::storage::DecodeSubscriptions(written);
  // Comes first because the next two checks dereference the result.
  Require(reread.has_value(), "a written file reads back");
  Require(*reread == *subscriptions, "a written file reads back as the same subscriptions");
  Require(kelvaro::storage::EncodeSubscriptions(*reread) == written, "writing again gives the same bytes");
  return 0;
}

// templates.conf: the SMS templates file. What decodes must survive a write and a second read.

#include "fuzz_check.h"
#include "storage/storage_json.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto templates = kelvaro::storage::DecodeSmsTemplates(kelvaro::fuzz::AsText(data, size));
  if (!templates) return 0;
  const std::string written = kelvaro::storage::EncodeSmsTemplates(*templates);
  const auto reread = kelvaro::storage::DecodeSmsTemplates(written);
  Require(reread.has_value(), "a written file reads back");
  Require(*reread == *templates, "a written file reads back as the same templates");
  Require(kelvaro::storage::EncodeSmsTemplates(*reread) == written, "writing again gives the same bytes");
  return 0;
}

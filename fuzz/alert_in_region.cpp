// The alert service's reply for one region: the first record of an alerts list, or none.

#include "fuzz_check.h"
#include "restapi/alertapi/alert_json.h"

using kelvaro::fuzz::Require;

// Decodes the same bytes as one region's reply and as a whole list, and takes the list's result as
// the answer that the first must match in failure, emptiness and content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = kelvaro::fuzz::AsText(data, size);
  const auto first = kelvaro::restapi::alertapi::DecodeAlertInRegionReply(body);
  const auto all = kelvaro::restapi::alertapi::DecodeAlertsReply(body);
  Require(first.has_value() == all.has_value(), "one region's reply decodes exactly when the list does");
  if (!first) {
    Require(first.error() == all.error(), "both give the same error");
    return 0;
  }
  // Two layers: the outer result says the body decoded, the inner optional says whether there was
  // a record.
  Require(first->has_value() == !all->empty(), "none exactly for an empty list");
  if (*first) {
    Require((*first)->RegionId == all->front().RegionId && (*first)->LastUpdate == all->front().LastUpdate &&
                (*first)->ActiveAlerts.size() == all->front().ActiveAlerts.size(),
            "the record is the list's first");
  }
  return 0;
}

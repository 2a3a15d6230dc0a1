#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "cli_utils/utils.h"
#include "common/time/clock.h"
#include "common/error.h"
#include "restapi/smsapi/gateway.h"

namespace kelvaro::cli {

// How `test sms --wait` waits.
struct DeliveryWait {
  // Between two status requests (and before the first).
  std::chrono::nanoseconds spacing = std::chrono::seconds(15);
  // At most this long, counted in status requests of `spacing`: DELIVERY_CHECK_MINUTES.
  std::chrono::nanoseconds bound = std::chrono::minutes(10);
};

// `test sms --wait`: follows the test SMS that `gateway` (of the provider `provider`) took for
// `phones` with `receipt` through the gateway's status call, until each number has a final status,
// the bound has passed or `stop` is requested (Ctrl-C), and prints one line per number on `console`:
// "0501234567: delivered (turbosms: Delivered)". Succeeds when every number got its SMS; else the
// error says how many did not, or that the wait was stopped.
[[nodiscard]] Result<void> WaitForDelivery(const restapi::smsapi::IGateway& gateway, const std::string& provider,
                                           const std::vector<std::string>& phones,
                                           const restapi::smsapi::SendReceipt& receipt, IClock& clock,
                                           std::stop_token stop, const DeliveryWait& wait, cli_utils::Console& console);

}  // namespace kelvaro::cli

#include "cli/cmd_test_sms.h"

#include <algorithm>
#include <optional>

namespace kelvaro::cli {
namespace {

using restapi::smsapi::DeliveryState;

struct Followed {
  std::string phone;
  std::string messageId;  // empty: the gateway named none
  std::optional<restapi::smsapi::MessageStatus> final;
};

std::string minutesText(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return seconds % 60 == 0 ? std::to_string(seconds / 60) + " min" : std::to_string(seconds) + " s";
}

}  // namespace

Result<void> WaitForDelivery(const restapi::smsapi::IGateway& gateway, const std::string& provider,
                             const std::vector<std::string>& phones, const restapi::smsapi::SendReceipt& receipt,
                             IClock& clock, std::stop_token stop, const DeliveryWait& wait,
                             cli_utils::Console& console) {
  std::vector<Followed> followed;
  for (const std::string& phone : phones) {
    Followed f{phone, {}, std::nullopt};
    for (const auto& accepted : receipt.accepted) {
      if (restapi::smsapi::SamePhone(accepted.phone, phone)) f.messageId = accepted.messageId;
    }
    followed.push_back(std::move(f));
  }
  if (gateway.StatusBatchLimit() == 0) return Fail(provider + " has no status call: the SMS cannot be followed");
  if (std::ranges::all_of(followed, [](const Followed& f) { return f.messageId.empty(); })) {
    return Fail(provider + " named no message id: the SMS cannot be followed");
  }
  console.Line("Waiting for the delivery reports of " + provider + " (at most " + minutesText(wait.bound) +
                ", Ctrl-C stops)...");
  const auto asks = std::max<int64_t>(1, wait.bound / std::max(wait.spacing, std::chrono::nanoseconds(1)));
  std::string lastError;
  for (int64_t ask = 0; ask < asks; ++ask) {
    clock.SleepUnless(wait.spacing, stop);
    if (stop.stop_requested()) break;
    std::vector<std::string> ids;
    for (const Followed& f : followed) {
      if (!f.final && !f.messageId.empty()) ids.push_back(f.messageId);
    }
    if (ids.empty()) break;
    const auto statuses = gateway.Status(ids);
    if (!statuses) {
      if (statuses.error().Message() != lastError) console.Line("status request failed: " + statuses.error().Message());
      lastError = statuses.error().Message();
      continue;
    }
    lastError.clear();
    for (const auto& status : *statuses) {
      if (status.state == DeliveryState::kPending) continue;
      for (Followed& f : followed) {
        if (f.messageId == status.messageId && !f.final) f.final = status;
      }
    }
  }
  size_t missed = 0;
  for (const Followed& f : followed) {
    std::string line = f.phone + ": ";
    if (f.messageId.empty()) {
      line += "unknown (no message id in the gateway's reply)";
    } else if (f.final) {
      line += std::string(DeliveryStateName(f.final->state)) + " (" + provider + ": " + f.final->text + ")";
    } else if (stop.stop_requested()) {
      line += "still pending when the wait was stopped";
    } else {
      line += "unknown (no final status after " + minutesText(wait.bound) + ")";
    }
    console.Line(line);
    if (!f.final || f.final->state != DeliveryState::kDelivered) ++missed;
  }
  if (stop.stop_requested()) return Fail("stopped before every SMS had a final status");
  if (missed > 0) {
    return Fail("SMS not delivered to " + std::to_string(missed) + " of " + std::to_string(followed.size()) +
                " number(s)");
  }
  return {};
}

}  // namespace kelvaro::cli

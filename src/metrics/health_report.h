#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvaro::metrics {

// What GET /healthz answers: the service writes it and `status` reads it back, so the field names
// live here only. Ages are in seconds; times are UTC texts ("2026-12-16T12:34:56Z").
struct HealthReport {
  struct Provider {
    std::string Name;
    int64_t Priority = 0;
    std::optional<std::string> Mark;  // while the provider is set aside
    std::optional<double> Balance;    // none before the first balance read
    friend bool operator==(const Provider&, const Provider&) = default;
  };
  struct Reload {
    std::string Time;
    double AgeSeconds = 0;
    std::optional<std::string> Error;  // none when the file was read
    friend bool operator==(const Reload&, const Reload&) = default;
  };

  // A subscribed region under alert, with its alert types by the service's names ("UNKNOWN" for
  // any other or none).
  struct RegionUnderAlert {
    std::string Id;
    std::string Name;
    std::vector<std::string> Types;
    friend bool operator==(const RegionUnderAlert&, const RegionUnderAlert&) = default;
  };

  struct State {
    std::string File;
    uint64_t Remembered = 0;  // regions under alert in the memory last written
    std::optional<std::string> LastWriteTime;  // none before the first successful write
    std::optional<double> LastWriteAgeSeconds;
    std::optional<std::string> WriteError;  // the last write's error, until one succeeds
    friend bool operator==(const State&, const State&) = default;
  };

  // The following of SMS deliveries: the SMS followed now and the recipients of the last hour.
  struct Delivery {
    uint64_t Followed = 0;
    uint64_t Sms = 0;
    uint64_t Delivered = 0;
    uint64_t Resent = 0;
    uint64_t DeliveredOnSecondTry = 0;
    uint64_t NotReached = 0;
    std::optional<double> DeliveredShare;  // Delivered / Sms; none without any SMS
    friend bool operator==(const Delivery&, const Delivery&) = default;
  };

  bool Ok = false;
  std::vector<std::string> Reasons;  // why it is failing; empty when ok
  std::string Observer;              // "starting", "polling" or "ended"
  std::optional<std::string> ObserverError;
  std::optional<double> LastSuccessfulPollAgeSeconds;
  int64_t PollAgeBoundSeconds = 0;
  std::optional<std::string> LastStatusError;
  std::optional<double> LastAlertListFetchAgeSeconds;
  std::optional<uint64_t> LastCounterHandled;
  uint64_t Subscriptions = 0;
  uint64_t SubscribedRegionsUnderAlert = 0;
  std::vector<RegionUnderAlert> RegionsUnderAlert;  // those regions
  std::vector<Provider> Providers;  // in list order, the head first
  bool SmsSendingSuspended = false;
  std::optional<std::string> SmsSendingSuspendedUntil;
  std::optional<Reload> LastReload;
  std::optional<State> StateFile;  // none while the memory of alerts is kept in the process only
  // In a pair: "leader", "standby" or "leader without coordination", and the leader's name (empty
  // when not known); none for a single node.
  std::optional<std::string> Role;
  std::optional<std::string> Leader;
  // None while delivery reports are off.
  std::optional<Delivery> DeliveryReports;

  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

// The report as one JSON object, its fields in a fixed order; invalid UTF-8 in a text (an error
// reply's, say) is replaced, never thrown on.
std::string EncodeHealthReport(const HealthReport& report);

// Reads a report back. What another version of the service may leave out, or write differently,
// stays empty; the error says the body is no report at all: not a JSON object, or a "status" other
// than "ok" and "failing".
[[nodiscard]] Result<HealthReport> DecodeHealthReport(std::string_view body);

}  // namespace kelvaro::metrics

#include "cli/cmd_status.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/text/number_text.h"
#include "common/text/printable.h"
#include "common/text_sink.h"
#include "etcd/pair.h"
#include "metrics/health_report.h"
#include "restapi/utils.h"

namespace kelvaro::cli {
namespace {

using metrics::HealthReport;

// "0.4 s", "75 s", "3 min 20 s".
std::string ageText(double seconds) {
  if (seconds < 10) {
    const double tenths = std::round(seconds * 10) / 10;
    std::string s = std::to_string(tenths);
    s.erase(s.find('.') + 2);
    return s + " s";
  }
  const auto whole = static_cast<long long>(seconds);
  if (whole < 120) return std::to_string(whole) + " s";
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

std::string pollLine(const HealthReport& health) {
  std::string line = "last successful status poll: ";
  line += health.LastSuccessfulPollAgeSeconds ? ageText(*health.LastSuccessfulPollAgeSeconds) + " ago" : "none yet";
  if (health.PollAgeBoundSeconds != 0) line += " (bound " + std::to_string(health.PollAgeBoundSeconds) + " s)";
  return line;
}

std::string providerLine(const HealthReport& health) {
  if (health.Providers.empty()) return "head SMS provider: none";
  const HealthReport::Provider& head = health.Providers.front();
  std::string line = "head SMS provider: " + head.Name;
  if (head.Balance) line += ", balance " + NumberText(*head.Balance, NumberForm::kShortest);
  if (head.Mark && !head.Mark->empty()) line += ", set aside: " + *head.Mark;
  return line;
}

std::string sendingLine(const HealthReport& health) {
  if (!health.SmsSendingSuspended) return "SMS sending: active";
  const std::string until = health.SmsSendingSuspendedUntil.value_or("");
  return "SMS sending: suspended" + (until.empty() ? std::string() : " until " + until);
}

// The most subscribed regions under alert that are listed one by one.
constexpr size_t kRegionsShown = 10;

// Nothing while no subscribed region is under alert; else a line with their number, then one per
// region with its types: "  Київська область(9): AIR, CHEMICAL".
std::vector<std::string> alertLines(const HealthReport& health) {
  if (health.RegionsUnderAlert.empty()) return {};
  std::vector<std::string> lines{"subscribed regions under alert: " + std::to_string(health.RegionsUnderAlert.size())};
  for (size_t i = 0; i < health.RegionsUnderAlert.size() && i < kRegionsShown; ++i) {
    const HealthReport::RegionUnderAlert& region = health.RegionsUnderAlert[i];
    std::string types;
    for (const std::string& type : region.Types) types += (types.empty() ? "" : ", ") + type;
    lines.push_back("  " + region.Name + "(" + region.Id + "): " + types);
  }
  if (health.RegionsUnderAlert.size() > kRegionsShown) {
    lines.push_back("  and " + std::to_string(health.RegionsUnderAlert.size() - kRegionsShown) + " more");
  }
  return lines;
}

// None while the service keeps its memory of alerts in the process only.
std::optional<std::string> stateLine(const HealthReport& health) {
  if (!health.StateFile) return std::nullopt;
  const HealthReport::State& state = *health.StateFile;
  std::string line = "memory of alerts: " + std::to_string(state.Remembered) + " region(s) under alert, ";
  line += state.LastWriteAgeSeconds ? "written " + ageText(*state.LastWriteAgeSeconds) + " ago" : "not written yet";
  line += " to " + state.File;
  if (state.WriteError) line += "; the last write failed: " + *state.WriteError;
  return line;
}

// None while the service does not follow deliveries.
std::optional<std::string> deliveryLine(const HealthReport& health) {
  if (!health.DeliveryReports) return std::nullopt;
  const HealthReport::Delivery& d = *health.DeliveryReports;
  return "delivery, last hour: " + std::to_string(d.Sms) + " SMS, " + std::to_string(d.Delivered) + " delivered, " +
         std::to_string(d.Resent) + " resent (" + std::to_string(d.DeliveredOnSecondTry) +
         " delivered on the second try), " + std::to_string(d.NotReached) + " not reached; " +
         std::to_string(d.Followed) + " SMS followed now";
}

}  // namespace

std::string ServiceBaseUrl(const std::string& listenAddress, int64_t port) {
  std::string host = listenAddress;
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) {
    // An IPv6 literal; a zone ("fe80::1%eth0") has its "%" escaped inside the brackets.
    std::string escaped;
    for (const char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    host = "[" + escaped + "]";
  }
  return "http://" + host + ":" + std::to_string(port);
}

int Status(const std::string& listenAddress, int64_t port, const restapi::RestClient& rest, TextSink& out) {
  if (port <= 0 || port > 65535) {
    out.Write("no kelvaro service to ask: PORT is " + std::to_string(port) +
              " in the settings, so the service's port is not known\n");
    return kStatusNoService;
  }
  const std::string url = ServiceBaseUrl(listenAddress, port) + "/healthz";
  auto request = restapi::NewRequest("GET", url);
  if (!request) {
    out.Write(PrintableLine("no kelvaro service to ask: " + request.error().Message()) + "\n");
    return kStatusNoService;
  }
  // The service on this host, whatever proxy the environment names; a redirect is not the service.
  request->direct = true;
  const auto reply = rest.Send(restapi::WithDefaultHeaders(*request));
  if (!reply) {
    out.Write(PrintableLine("no kelvaro service answers at " + url + ": " + reply.error().Message()) + "\n");
    return kStatusNoService;
  }
  const auto health = metrics::DecodeHealthReport(reply->body);
  if ((reply->status != 200 && reply->status != 503) || !health) {
    out.Write(PrintableLine("what answers at " + url + " is not kelvaro's health (HTTP " + reply->statusText + ")") +
              "\n");
    return kStatusNoService;
  }

  // What the service reports (a reason, a provider's mark) may hold a gateway's text: each line is
  // made printable on its own, so none of it can start a line.
  std::vector<std::string> summary;
  const std::optional<etcd::PairRole> role = health->Role ? etcd::PairRoleNamed(*health->Role) : std::nullopt;
  if (health->Ok && role == etcd::PairRole::kStandby) {
    // Healthy, a standby has confirmed that the other node leads: that one watches the alerts.
    summary.push_back("kelvaro stands by: " + health->Leader.value_or("the other node") + " leads and watches alerts");
  } else if (health->Ok) {
    summary.emplace_back("kelvaro is watching alerts");
  } else {
    summary.emplace_back("kelvaro is NOT watching alerts:");
    for (const std::string& reason : health->Reasons) summary.push_back("  - " + reason);
  }
  summary.push_back(pollLine(*health));
  summary.push_back(providerLine(*health));
  summary.push_back(sendingLine(*health));
  for (std::string& line : alertLines(*health)) summary.push_back(std::move(line));
  if (auto state = stateLine(*health)) summary.push_back(std::move(*state));
  if (auto delivery = deliveryLine(*health)) summary.push_back(std::move(*delivery));
  if (health->Role) {
    const std::string leader = health->Leader.value_or("");
    summary.push_back("pair role: " + *health->Role + (leader.empty() ? ", no leader known" : ", leader " + leader));
  }
  out.Write(Lines(summary).Text() + "\n");
  return health->Ok ? kStatusOk : kStatusFailing;
}

}  // namespace kelvaro::cli

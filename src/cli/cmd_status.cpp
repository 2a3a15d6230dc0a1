#include "cli/cmd_status.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/number_text.h"
#include "common/printable.h"
#include "common/text_sink.h"
#include "restapi/utils.h"

namespace kelvaro::cli {
namespace {

using json::Json;

std::string text(const Json& object, const char* key) {
  const Json* value = json::Find(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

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

std::string pollLine(const Json& health) {
  const Json* age = json::Find(health, "lastSuccessfulPollAgeSeconds");
  const Json* bound = json::Find(health, "pollAgeBoundSeconds");
  std::string line = "last successful status poll: ";
  line += age != nullptr && age->is_number() ? ageText(age->get<double>()) + " ago" : "none yet";
  if (bound != nullptr && bound->is_number()) line += " (bound " + std::to_string(bound->get<long long>()) + " s)";
  return line;
}

std::string providerLine(const Json& health) {
  const Json* providers = json::Find(health, "providers");
  if (providers == nullptr || !providers->is_array() || providers->empty() || !providers->front().is_object()) {
    return "head SMS provider: none";
  }
  const Json& head = providers->front();
  std::string line = "head SMS provider: " + text(head, "name");
  if (const Json* balance = json::Find(head, "balance"); balance != nullptr && balance->is_number()) {
    line += ", balance " + NumberText(balance->get<double>(), NumberForm::kShortest);
  }
  if (const std::string mark = text(head, "mark"); !mark.empty()) line += ", set aside: " + mark;
  return line;
}

std::string sendingLine(const Json& health) {
  const Json* suspended = json::Find(health, "smsSendingSuspended");
  if (suspended == nullptr || !suspended->is_boolean() || !suspended->get<bool>()) return "SMS sending: active";
  const std::string until = text(health, "smsSendingSuspendedUntil");
  return "SMS sending: suspended" + (until.empty() ? std::string() : " until " + until);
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
  const auto health = json::Parse(reply->body);
  const std::string status = health && health->is_object() ? text(*health, "status") : "";
  if ((reply->status != 200 && reply->status != 503) || (status != "ok" && status != "failing")) {
    out.Write(PrintableLine("what answers at " + url + " is not kelvaro's health (HTTP " + reply->statusText + ")") +
              "\n");
    return kStatusNoService;
  }

  // What the service reports (a reason, a provider's mark) may hold a gateway's text: each line is
  // made printable on its own, so none of it can start a line.
  std::vector<std::string> summary;
  if (status == "ok") {
    summary.emplace_back("kelvaro is watching alerts");
  } else {
    summary.emplace_back("kelvaro is NOT watching alerts:");
    if (const Json* reasons = json::Find(*health, "reasons"); reasons != nullptr && reasons->is_array()) {
      for (const Json& reason : *reasons) {
        if (reason.is_string()) summary.push_back("  - " + reason.get<std::string>());
      }
    }
  }
  summary.push_back(pollLine(*health));
  summary.push_back(providerLine(*health));
  summary.push_back(sendingLine(*health));
  out.Write(Lines(summary).Text() + "\n");
  return status == "ok" ? kStatusOk : kStatusFailing;
}

}  // namespace kelvaro::cli

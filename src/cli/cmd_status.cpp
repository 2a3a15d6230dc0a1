#include "cli/cmd_status.h"

#include <charconv>
#include <cmath>
#include <string>

#include "common/json.h"
#include "common/number_text.h"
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

int Status(int64_t port, const restapi::RestClient& rest, TextSink& out) {
  if (port <= 0 || port > 65535) {
    out.Write("no kelvaro service to ask: PORT is " + std::to_string(port) +
              " in the settings, so the service's port is not known\n");
    return kStatusNoService;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  auto request = restapi::NewRequest("GET", url);
  if (!request) {
    out.Write("no kelvaro service to ask: " + request.error().Message() + "\n");
    return kStatusNoService;
  }
  const auto reply = rest.Send(restapi::WithDefaultHeaders(*request));
  if (!reply) {
    out.Write("no kelvaro service answers at " + url + ": " + reply.error().Message() + "\n");
    return kStatusNoService;
  }
  const auto health = json::Parse(reply->body);
  const std::string status = health && health->is_object() ? text(*health, "status") : "";
  if ((reply->status != 200 && reply->status != 503) || (status != "ok" && status != "failing")) {
    out.Write("what answers at " + url + " is not kelvaro's health (HTTP " + reply->statusText + ")\n");
    return kStatusNoService;
  }

  std::string summary;
  if (status == "ok") {
    summary = "kelvaro is watching alerts\n";
  } else {
    summary = "kelvaro is NOT watching alerts:\n";
    if (const Json* reasons = json::Find(*health, "reasons"); reasons != nullptr && reasons->is_array()) {
      for (const Json& reason : *reasons) {
        if (reason.is_string()) summary += "  - " + reason.get<std::string>() + "\n";
      }
    }
  }
  summary += pollLine(*health) + "\n" + providerLine(*health) + "\n" + sendingLine(*health) + "\n";
  out.Write(summary);
  return status == "ok" ? kStatusOk : kStatusFailing;
}

}  // namespace kelvaro::cli

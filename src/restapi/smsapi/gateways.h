#pragma once

// The SMS gateways that the program can send through, each with its name, its base URL setting and
// its client: the one list that the sender, `check` and the settings findings go by.

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/peer.h"
#include "restapi/smsapi/gateway.h"
#include "restapi/utils.h"
#include "settings/settings.h"

namespace kelvaro::restapi::smsapi {

// Makes the client of one gateway for `provider`; `rest` and `provider` must outlive it.
using NewGatewayClient = std::unique_ptr<const IGateway> (*)(const RestClient& rest, std::string baseUrl,
                                                             const settings::SmsProvider& provider);

namespace gateway_detail {
std::unique_ptr<const IGateway> NewTurboSms(const RestClient& rest, std::string baseUrl,
                                            const settings::SmsProvider& provider);
std::unique_ptr<const IGateway> NewSmsClub(const RestClient& rest, std::string baseUrl,
                                           const settings::SmsProvider& provider);
}  // namespace gateway_detail

struct GatewayKind {
  // Its requests are timed under this peer, whose name is also the gateway's.
  Peer peer;
  // The settings key of its base URL, and the accessor of that value.
  std::string_view baseUrlKey;
  const std::string& (settings::Settings::*baseUrl)() const;
  NewGatewayClient newClient;

  // The name that SMS_PROVIDER_NAME gives the gateway, exact and case-sensitive.
  constexpr std::string_view Name() const { return NameOf(peer); }
};

// In the order that the settings list their base URLs.
inline constexpr std::array kGateways = {
    GatewayKind{Peer::kTurboSms, "TURBOSMS_API_BASE_URL", &settings::Settings::TurboSmsApiBaseUrl,
                &gateway_detail::NewTurboSms},
    GatewayKind{Peer::kSmsClub, "SMSCLUB_API_BASE_URL", &settings::Settings::SmsClubApiBaseUrl,
                &gateway_detail::NewSmsClub},
};

// The gateway named `name` exactly (case-sensitive), or null.
const GatewayKind* FindGateway(std::string_view name);

// "turbosms or smsclub": the gateways' names, for a message.
std::string GatewayNames();

// The base URL of each gateway, kept by value.
class GatewayBaseUrls {
 public:
  // As the settings give them.
  explicit GatewayBaseUrls(const settings::Settings& settings);
  // The URL given for each gateway's peer; a gateway left out has "".
  GatewayBaseUrls(std::initializer_list<std::pair<Peer, std::string>> urls);

  // The URL of `gateway`; "" for one that is not in kGateways.
  const std::string& Of(const GatewayKind& gateway) const;

 private:
  std::array<std::string, kGateways.size()> urls_;
};

}  // namespace kelvaro::restapi::smsapi

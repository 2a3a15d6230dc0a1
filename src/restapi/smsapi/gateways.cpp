/*
 * Looks up SMS gateways in the kGateways table, builds their clients, and keeps a base URL for
 * each table row. Rows of kGateways and entries of urls_ share an index, so rowOf turns a Peer
 * into the place of its URL.
 */
#include "restapi/smsapi/gateways.h"

#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"
#include "restapi/smsapi/turbosms/turbo_sms_api.h"

namespace kelvaro::restapi::smsapi {
namespace {

// The row of the gateway timed under `peer`, or kGateways.size() when none is.
size_t rowOf(Peer peer) {
  size_t row = 0;
  while (row < kGateways.size() && kGateways[row].peer != peer) ++row;
  return row;
}

}  // namespace

namespace gateway_detail {

std::unique_ptr<const IGateway> NewTurboSms(const RestClient& rest, std::string baseUrl,
                                            const settings::SmsProvider& provider) {
  return std::make_unique<turbosms::TurboSmsApi>(rest, std::move(baseUrl), provider);
}

std::unique_ptr<const IGateway> NewSmsClub(const RestClient& rest, std::string baseUrl,
                                           const settings::SmsProvider& provider) {
  return std::make_unique<smsclubmobi::SmsClubMobiApi>(rest, std::move(baseUrl), provider);
}

}  // namespace gateway_detail

const GatewayKind* FindGateway(std::string_view name) {
  for (const GatewayKind& gateway : kGateways) {
    if (gateway.Name() == name) return &gateway;
  }
  return nullptr;
}

std::string GatewayNames() {
  std::string names;
  for (const GatewayKind& gateway : kGateways) {
    if (!names.empty()) names += " or ";
    names += gateway.Name();
  }
  return names;
}

GatewayBaseUrls::GatewayBaseUrls(const settings::Settings& settings) {
  // baseUrl points to a member function of Settings; the parentheses around the .* expression are
  // needed because the call would otherwise bind first.
  for (size_t row = 0; row < kGateways.size(); ++row) urls_[row] = (settings.*kGateways[row].baseUrl)();
}

GatewayBaseUrls::GatewayBaseUrls(std::initializer_list<std::pair<Peer, std::string>> urls) {
  for (const auto& [peer, url] : urls) {
    // A Peer without a row is ignored, and if one is listed twice the later URL wins.
    if (const size_t row = rowOf(peer); row < kGateways.size()) urls_[row] = url;
  }
}

const std::string& GatewayBaseUrls::Of(const GatewayKind& gateway) const {
  // Static, so that the reference returned for a gateway without a row stays valid after the call.
  static const std::string kNone;
  const size_t row = rowOf(gateway.peer);
  return row < urls_.size() ? urls_[row] : kNone;
}

}  // namespace kelvaro::restapi::smsapi

#pragma once

#include <cstdint>
#include <string>

namespace kelvaro {
class TextSink;
}
namespace kelvaro::restapi {
class RestClient;
}

namespace kelvaro::cli {

// The exit statuses of `status`.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailing = 1;
inline constexpr int kStatusNoService = 2;

// The base URL at which `status` finds the service listening on `listenAddress`: its loopback
// address when that is every interface ("", "::", "0.0.0.0"), else that address (bracketed when
// it is an IPv6 one). "http://127.0.0.1:8080", "http://[::1]:8080".
std::string ServiceBaseUrl(const std::string& listenAddress, int64_t port);

// `status`: asks the service running on this host (ServiceBaseUrl + "/healthz", through `rest`,
// with no proxy and no redirect followed) whether it is watching alerts and writes a short summary to `out`: watching or not and why, the
// age of the last successful status poll, the provider at the head of the list and whether SMS
// sending is suspended. Returns kStatusOk when the service says "ok", kStatusFailing when it says
// "failing", and kStatusNoService (after one line saying why) when nothing, or something else than
// the service, answers, or `port` is 0 and so unknown.
int Status(const std::string& listenAddress, int64_t port, const restapi::RestClient& rest, TextSink& out);

}  // namespace kelvaro::cli

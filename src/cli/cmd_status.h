#pragma once

#include <cstdint>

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

// `status`: asks the service running on this host (http://127.0.0.1:`port`/healthz, through `rest`)
// whether it is watching alerts and writes a short summary to `out`: watching or not and why, the
// age of the last successful status poll, the provider at the head of the list and whether SMS
// sending is suspended. Returns kStatusOk when the service says "ok", kStatusFailing when it says
// "failing", and kStatusNoService (after one line saying why) when nothing, or something else than
// the service, answers, or `port` is 0 and so unknown.
int Status(int64_t port, const restapi::RestClient& rest, TextSink& out);

}  // namespace kelvaro::cli

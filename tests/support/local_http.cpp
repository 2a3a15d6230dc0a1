#include "support/local_http.h"

#include <chrono>
#include <vector>

#include "common/process_log.h"
#include "common/text_sink.h"

namespace kelvaro::test {
namespace {

// What the REST layer would log: nothing here.
class NoSink final : public TextSink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::optional<restapi::Reply> AskLocal(int port, const std::string& target, const std::string& method,
                                       std::chrono::milliseconds limit) {
  NoSink sink;
  ProcessLog log(sink);
  const restapi::RestClient client(log, limit);
  auto request = restapi::NewRequest(method, "http://127.0.0.1:" + std::to_string(port) + target,
                                     method == "POST" ? std::optional<std::string>("x=1") : std::nullopt);
  if (!request) return std::nullopt;
  request->direct = true;
  if (method == "POST") request->headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto reply = client.Send(*request);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::string HeaderOf(const restapi::Reply& reply, std::string_view name) {
  const std::vector<std::string>* values = reply.headers.Get(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

}  // namespace kelvaro::test

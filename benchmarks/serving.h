#pragma once

#include <utility>

#include "support/fake_http_server.h"

namespace kelvaro::bench {

// The tests' fake server, answering every request with one handler.
class Serving final : public test::FakeHttpServer {
 public:
  explicit Serving(Handler handler) { HandleAll(std::move(handler)); }
  Serving(Handler handler, const test::TlsIdentity& identity) : FakeHttpServer(identity) {
    HandleAll(std::move(handler));
  }
};

// A JSON reply.
inline test::CannedReply Json(std::string body) { return {.body = std::move(body)}; }

}  // namespace kelvaro::bench

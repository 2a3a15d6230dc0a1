#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cli_utils/utils.h"
#include "common/error.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "server/route_version.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server {

// What the endpoint writes to; all of it must outlive the endpoint.
struct EndpointDeps {
  // Echo lines and crash reports go to its console (standard error); echo lines also to its log.
  cli_utils::Console& console;
  ProcessLog& log;
  // The request log: one line per request after its reply (standard output in the service).
  TextSink& requestLog;
  // Gets every handler crash; never waited for.
  tracking::IErrorTracker& tracker;
};

// The router with its middleware chain, and the listener. Every request except GET /version/ (a 301
// to /version, answered before any handler) passes: the request log, the crash recovery and
// crash report, echoRequestLine, then its route or the reply 404 "404 page not found". A request
// body over 64 KiB gets 413; at most 64 connections are held at once.
// Thread-safe once serving; Get() only before Listen().
class HttpEndpoint {
 public:
  explicit HttpEndpoint(const EndpointDeps& deps);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Whether a GET route also answers HEAD (the same status and headers, no body).
  enum class AnswerHead { kNo, kYes };

  // Answers GET `path` (exactly that path, whatever the query) with `handler`; HEAD too with kYes,
  // else HEAD gets the 404 reply.
  void Get(const std::string& path, RouteHandler handler, AnswerHead head = AnswerHead::kNo);

  // Opens the listener on `host` ("::" is every interface, IPv4 included) and `port` (0: one the
  // system picks) and returns the port. Fails like "listen tcp [::]:8080: Address already in use";
  // no other process may share the port.
  [[nodiscard]] Result<int> Listen(const std::string& host, int64_t port);

  // The serving task, after a successful Listen(): answers requests until Close(). Returns none
  // when the listener was closed on request, else the error that ended it.
  [[nodiscard]] Result<void> Serve();

  // Closes the listener and waits at most `grace` for the requests in progress. True when Serve()
  // has returned (or will return at once); false when requests still run, and then the endpoint
  // must live on until they end. Call once.
  bool Close(std::chrono::milliseconds grace);

 private:
  struct Router;
  std::unique_ptr<Router> router_;
  std::mutex mutex_;
  std::condition_variable served_;
  bool closing_ = false;  // guarded by mutex_
  bool serving_ = false;  // guarded by mutex_
};

}  // namespace kelvaro::server

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cli_utils/utils.h"
#include "common/error.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "server/http/route.h"
#include "tracking/error_tracker.h"

namespace kelvaro::server::http {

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

// The fixed limits of the endpoint: what one client may make it hold, and for how long.
struct EndpointLimits {
  // A request must be read whole and answered within this time of its request line; otherwise its
  // connection is closed after a best-effort 408.
  std::chrono::milliseconds requestDeadline{5000};
  // A connection that has not sent the line of its (next) request this long after it opened, or
  // after its previous reply, is closed.
  std::chrono::milliseconds idleTimeout{5000};
  // Connections held at once; beyond it a newcomer waits in the system's queue until a held one
  // ends: held connections are never displaced. Each may fill a header block of almost 64 KiB, so
  // this bounds what a flood from many addresses can make the service hold (about 26 MB).
  size_t maxConnections = 384;
  // Connections held at once from one client address; beyond it that address's newcomers are
  // closed at once, so that one address cannot take the endpoint from the others.
  size_t maxConnectionsPerAddress = 256;
};

// The router with its middleware chain, and the listener, on libmicrohttpd. Every request except
// GET /version/ (a 301 to /version, answered before any handler) passes: the request log, the
// crash recovery and crash report, echoRequestLine, then its route or the reply 404 "404 page not
// found". A request is refused before it is read whole: a request line over 8 KiB with 414, a
// header block over 64 KiB with 431, a body over 64 KiB (whatever the method) with 413, a body in
// a transfer coding with 501; a body that is allowed is read and discarded. The log lines show at
// most 256 bytes of a path, and at most 50 requests a second; the rest of a second is summed in
// one line "N requests not logged". One task serves every connection without blocking on any of
// them, so idle and slow clients cannot hold the endpoint up; the routes are answered on that task.
// Thread-safe once serving; Get() only before Listen().
class HttpEndpoint {
 public:
  explicit HttpEndpoint(const EndpointDeps& deps, const EndpointLimits& limits = {});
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
  // no other process may share the port. Call once.
  [[nodiscard]] Result<int> Listen(const std::string& host, int64_t port);

  // The serving task, after a successful Listen(): answers requests until Close(). Returns none
  // when the listener was closed on request, else the error that ended it.
  [[nodiscard]] Result<void> Serve();

  // Closes the listener and waits at most `grace` for the replies being written. True when Serve()
  // has returned (or will return at once); false when a route still runs, and then the endpoint
  // must live on until it ends. Call once.
  bool Close(std::chrono::milliseconds grace);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  std::mutex mutex_;
  std::condition_variable served_;
  bool closing_ = false;  // guarded by mutex_
  bool serving_ = false;  // guarded by mutex_
};

}  // namespace kelvaro::server::http

#include "server/http/http_endpoint.h"

#include <array>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "common/local_time.h"
#include "common/printable.h"

namespace kelvaro::server::http {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What one request may hold; beyond each, the request is refused at once and not read further.
constexpr size_t kMaxRequestLine = 8 * 1024;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr uint64_t kMaxRequestBody = 64 * 1024;
// One read of a connection; the buffer is shared by all of them (one task reads).
constexpr size_t kReadChunk = 16 * 1024;
// Reads of one connection in a row before the others get their turn.
constexpr int kReadsPerTurn = 4;
// After a refusal the rest of what the client is still sending is read and dropped for a while, so
// that closing does not reset the connection before the client has read the refusal.
constexpr size_t kMaxLingerBytes = size_t{4} << 20;
constexpr std::chrono::milliseconds kMaxLinger{2000};
// A failed accept (no descriptors left, for one) is tried again after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{50};

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with its %XX escapes decoded ("+" stays: it is no space in a path).
std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hexValue(path[i + 1]);
      const int low = hexValue(path[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list `value` holds `token` (any case).
bool listHolds(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (equalsIgnoringCase(trimmed(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// "127.0.0.1" for an IPv4 client of the dual-stack listener ("::ffff:127.0.0.1").
std::string clientAddress(const tcp::socket& socket) {
  std::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string formatDuration(Clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  char text[32];
  if (us < 1000) {
    std::snprintf(text, sizeof text, "%.0fµs", us);
  } else if (us < 1e6) {
    std::snprintf(text, sizeof text, "%.3fms", us / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.3fs", us / 1e6);
  }
  return text;
}

// Failures of accept that pass: the next accept may well succeed.
bool passingAcceptFailure(const std::error_code& ec) {
  const int value = ec.value();
  return ec.category() == asio::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM || value == ECONNABORTED ||
          value == EINTR || value == EAGAIN || value == EPROTO || value == EPERM);
}

// One request as far as it has been read.
struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded, without the query
  bool keepAlive = true;
  std::optional<uint64_t> contentLength;
  bool chunked = false;  // any transfer coding
  // The query as sent, without its "?"; empty when there is none.
  std::string_view Query() const {
    const size_t mark = target.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
  }
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string location;
  std::string body;
  bool headOnly = false;  // HEAD: the headers of the reply, not its body
};

}  // namespace

struct HttpEndpoint::Engine {
  struct Route {
    RouteHandler handler;
    bool answersHead = false;
  };
  struct Connection;

  Engine(const EndpointDeps& d, const EndpointLimits& l) : deps(d), limits(l) {}

  // --- The chain of a request that was read whole. ---

  // echoRequestLine: the method and the decoded path, on standard error and in the process log (both
  // escape what the client sent).
  void echoRequestLine(const Request& req) {
    const std::string line = req.method + " " + req.path;
    deps.console.Line(line);
    deps.log.Write(line);
  }

  // The crash report: on standard error, and to the error tracker without waiting for delivery.
  void recover(const Request& req, std::exception_ptr crash) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(crash);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    deps.console.Line(Lines{"[Recovery] " + FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d - %H:%M:%S") +
                                " handler crashed:",
                            req.method + " " + req.path, what});
    deps.tracker.CaptureException(what);
  }

  // The reply to `req`; `logged` says whether it belongs in the request log (all but the redirect).
  Reply answer(const Request& req, bool& logged) {
    Reply reply;
    logged = true;
    // The one redirect of the router: GET /version/ goes to /version before any handler runs.
    if (req.method == "GET" && req.path == "/version/") {
      logged = false;
      const std::string_view query = req.Query();
      reply.status = 301;
      reply.location = query.empty() ? std::string("/version") : "/version?" + std::string(query);
      return reply;
    }
    echoRequestLine(req);
    const bool head = req.method == "HEAD";
    const auto route = routes.find(req.path);
    if (route != routes.end() && (req.method == "GET" || (head && route->second.answersHead))) {
      RouteReply out;
      try {
        route->second.handler(out);
      } catch (...) {
        // The request goes on with what was set (200 when no status was).
        recover(req, std::current_exception());
      }
      reply.status = out.status != 0 ? out.status : 200;
      reply.contentType = std::move(out.contentType);
      reply.body = std::move(out.body);
    } else {
      reply.status = 404;
      reply.contentType = "text/plain";
      reply.body = "404 page not found";
    }
    reply.headOnly = head;
    return reply;
  }

  // One line of the request log, after the reply was sent; `duration` "-" for a refused request.
  void logRequest(int status, const std::string& duration, const std::string& client, const Request& req) {
    std::string path = PrintableText(req.path);
    if (const std::string_view query = req.Query(); !query.empty()) path += "?" + PrintableText(query);
    deps.requestLog.Write(FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d - %H:%M:%S") + " | " +
                          std::to_string(status) + " | " + duration + " | " + client + " | " +
                          PrintableText(req.method) + " \"" + path + "\"\n");
  }

  // --- Connections, on the serving task only. ---

  void accept();
  void adopt(tcp::socket socket);
  // Closes the connection that has waited longest for a request; false when none waits.
  bool closeOldestWaiting();
  // Stops accepting, closes every connection that is not writing a reply; those close once written.
  void shutdown();

  EndpointDeps deps;
  const EndpointLimits limits;
  std::map<std::string, Route, std::less<>> routes;  // written only before serving
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::array<char, kReadChunk> scratch{};
  std::list<std::shared_ptr<Connection>> connections;  // the oldest first
  bool stopping = false;
  std::optional<std::string> failure;  // why accepting ended, when not on request
};

struct HttpEndpoint::Engine::Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { kWaiting, kHead, kBody, kWriting, kLingering, kClosed };

  Connection(Engine& e, tcp::socket s) : engine(e), socket(std::move(s)), timer(e.io), client(clientAddress(socket)) {}

  void Begin() {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return Close();
    waitForRequest();
    waitReadable();
  }

  void Close() {
    if (phase == Phase::kClosed) return;
    const auto keep = shared_from_this();
    phase = Phase::kClosed;
    std::error_code ec;
    socket.close(ec);
    timer.cancel();
    engine.connections.erase(place);
  }

  // Whether the connection waits for a request and may be let go for a newer one.
  bool Waiting() const { return phase == Phase::kWaiting; }

  // Closed unless it is writing its reply, which then ends it.
  void Stop() {
    if (phase != Phase::kWriting) Close();
  }

  Engine& engine;
  tcp::socket socket;
  asio::steady_timer timer;
  const std::string client;
  std::list<std::shared_ptr<Connection>>::iterator place;

 private:
  void arm(std::chrono::milliseconds after) {
    timer.expires_after(after);
    const uint64_t armed = ++timerGeneration;
    timer.async_wait([self = shared_from_this(), armed](const std::error_code& ec) {
      if (ec || armed != self->timerGeneration || self->phase == Phase::kClosed) return;
      self->timedOut();
    });
  }

  void timedOut() {
    if (phase == Phase::kHead || phase == Phase::kBody) {
      // Best effort: a client that is merely slow learns why; the socket never blocks here.
      const std::string reply = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      std::error_code ec;
      socket.write_some(asio::buffer(reply), ec);
      engine.logRequest(408, "-", client, request);
    }
    Close();
  }

  void waitForRequest() {
    phase = Phase::kWaiting;
    request = Request{};
    haveRequestLine = false;
    headerBytes = 0;
    bodyLeft = 0;
    arm(engine.limits.idleTimeout);
  }

  void waitReadable() {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->phase == Phase::kClosed) return;
      self->readable();
    });
  }

  void readable() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      std::error_code ec;
      const size_t n = socket.read_some(asio::buffer(engine.scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
      if (ec) return Close();  // the end of the stream, or a reset
      if (phase == Phase::kLingering) {
        lingered += n;
        if (lingered > kMaxLingerBytes) return Close();
        continue;
      }
      received(std::string_view(engine.scratch.data(), n));
      if (phase != Phase::kWaiting && phase != Phase::kHead && phase != Phase::kBody) return;
    }
    // A busy client lets the others have their turn first.
    waitReadable();
  }

  void received(std::string_view bytes) {
    if (phase == Phase::kWaiting) {
      phase = Phase::kHead;
      arm(engine.limits.requestDeadline);
    }
    buffer.append(bytes);
    advance();
  }

  // Takes what the buffer holds as far as it goes: the head line by line, then the body.
  void advance() {
    while (phase == Phase::kHead || phase == Phase::kBody) {
      if (phase == Phase::kBody) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bodyLeft));
        buffer.erase(0, take);
        bodyLeft -= take;
        if (bodyLeft > 0) return;
        return dispatch();
      }
      const size_t end = buffer.find('\n');
      if (end == std::string::npos) {
        if (!haveRequestLine && buffer.size() > kMaxRequestLine) return refuse(414);
        if (haveRequestLine && headerBytes + buffer.size() > kMaxHeaderBlock) return refuse(431);
        return;
      }
      std::string_view line(buffer.data(), end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!haveRequestLine) {
        if (line.size() > kMaxRequestLine) return refuse(414);
        if (!line.empty()) {
          if (const int status = requestLine(line); status != 0) return refuse(status);
          haveRequestLine = true;
        }
        // Empty lines before a request are allowed and skipped.
      } else {
        headerBytes += end + 1;
        if (headerBytes > kMaxHeaderBlock) return refuse(431);
        if (line.empty()) {
          buffer.erase(0, end + 1);
          if (request.chunked) return refuse(501);
          if (request.contentLength.value_or(0) > kMaxRequestBody) return refuse(413);
          bodyLeft = request.contentLength.value_or(0);
          phase = Phase::kBody;
          continue;
        }
        if (const int status = headerLine(line); status != 0) return refuse(status);
      }
      buffer.erase(0, end + 1);
    }
  }

  // Takes "METHOD TARGET HTTP/1.x"; the status to refuse it with, or 0.
  int requestLine(std::string_view line) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return 400;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!isToken(method) || target.empty()) return 400;
    request.method = method;
    request.target = target;
    request.path = decodePath(target.substr(0, target.find('?')));
    if (version == "HTTP/1.0") {
      request.keepAlive = false;
    } else if (version != "HTTP/1.1") {
      return version.starts_with("HTTP/") ? 505 : 400;
    }
    return 0;
  }

  // Takes one header line; keeps only what framing needs. The status to refuse it with, or 0.
  int headerLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return 400;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      if (value.empty() || value.size() > 18) return value.empty() ? 400 : 413;
      uint64_t length = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') return 400;
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      // Two different lengths make the end of the request unknown.
      if (request.contentLength && *request.contentLength != length) return 400;
      request.contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      request.chunked = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      if (listHolds(value, "close")) request.keepAlive = false;
      if (listHolds(value, "keep-alive") && !listHolds(value, "close")) request.keepAlive = true;
    }
    return 0;
  }

  // The request is read whole: its reply.
  void dispatch() {
    bool logged = true;
    const auto chainStart = Clock::now();
    Reply reply = engine.answer(request, logged);
    const bool keepOpen = request.keepAlive && !engine.stopping;
    write(reply, keepOpen, [self = shared_from_this(), logged, chainStart, status = reply.status] {
      if (logged) self->engine.logRequest(status, formatDuration(Clock::now() - chainStart), self->client, self->request);
    });
  }

  // Refuses the request being read with `status`, then closes.
  void refuse(int status) {
    refused = true;
    Reply reply;
    reply.status = status;
    write(reply, false, [self = shared_from_this(), status] {
      self->engine.logRequest(status, "-", self->client, self->request);
    });
  }

  void write(const Reply& reply, bool keepOpen, std::function<void()> written) {
    phase = Phase::kWriting;
    out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += keepOpen ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!reply.headOnly) out += reply.body;
    asio::async_write(socket, asio::buffer(out), [self = shared_from_this(), keepOpen, written = std::move(written)](
                                                     const std::error_code& ec, size_t) {
      if (self->phase == Phase::kClosed) return;
      if (ec) return self->Close();
      self->out.clear();
      self->out.shrink_to_fit();
      written();
      self->afterWrite(keepOpen);
    });
  }

  void afterWrite(bool keepOpen) {
    if (keepOpen && !engine.stopping) {
      waitForRequest();
      if (!buffer.empty()) {
        // The client sent its next request already.
        std::string next;
        next.swap(buffer);
        received(next);
        if (phase != Phase::kWaiting && phase != Phase::kHead && phase != Phase::kBody) return;
      }
      return waitReadable();
    }
    std::error_code ec;
    if (engine.stopping || !refused) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return Close();
    }
    // A refused request was not read whole. What the client may still be sending is read and
    // dropped for a short while, so that it gets to read the reply before the connection closes.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    phase = Phase::kLingering;
    buffer.clear();
    buffer.shrink_to_fit();
    arm(std::min(kMaxLinger, engine.limits.requestDeadline));
    waitReadable();
  }

  Phase phase = Phase::kWaiting;
  uint64_t timerGeneration = 0;
  std::string buffer;  // read, not yet taken
  std::string out;     // the reply being written
  Request request;
  bool haveRequestLine = false;
  size_t headerBytes = 0;
  uint64_t bodyLeft = 0;
  size_t lingered = 0;
  bool refused = false;
};

void HttpEndpoint::Engine::accept() {
  acceptor.async_accept([this](const std::error_code& ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (!ec) {
      adopt(std::move(socket));
      return accept();
    }
    if (!passingAcceptFailure(ec)) {
      failure = "accept: " + ec.message();
      return shutdown();
    }
    // Out of descriptors, most likely: a connection waiting for a request makes room.
    closeOldestWaiting();
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](const std::error_code& waited) {
      if (!waited && !stopping) accept();
    });
  });
}

bool HttpEndpoint::Engine::closeOldestWaiting() {
  // The list is in the order the connections came, so the first one waiting has waited longest.
  for (const auto& connection : connections) {
    if (connection->Waiting()) {
      connection->Close();
      return true;
    }
  }
  return false;
}

void HttpEndpoint::Engine::adopt(tcp::socket socket) {
  // Room for the newcomer, when the endpoint is full; refused when every connection is busy.
  if (connections.size() >= limits.maxConnections && !closeOldestWaiting()) {
    std::error_code ec;
    socket.close(ec);
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connections.push_back(connection);
  connection->place = std::prev(connections.end());
  connection->Begin();
}

void HttpEndpoint::Engine::shutdown() {
  stopping = true;
  std::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  // Stop() may take a connection out of the list: walk a copy.
  const std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& connection : all) connection->Stop();
}

HttpEndpoint::HttpEndpoint(const EndpointDeps& deps, const EndpointLimits& limits)
    : engine_(std::make_unique<Engine>(deps, limits)) {}

HttpEndpoint::~HttpEndpoint() = default;

void HttpEndpoint::Get(const std::string& path, RouteHandler handler, AnswerHead head) {
  engine_->routes[path] = Engine::Route{std::move(handler), head == AnswerHead::kYes};
}

Result<int> HttpEndpoint::Listen(const std::string& host, int64_t port) {
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(port);
  if (port < 0 || port > 65535) return Fail("listen tcp " + address + ": invalid port");
  Engine& engine = *engine_;
  const auto bindOn = [&engine, port](const std::string& on) -> std::error_code {
    std::error_code ec;
    tcp::resolver resolver(engine.io);
    const auto found = resolver.resolve(on, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    std::error_code last = asio::error::host_not_found;
    for (const auto& entry : found) {
      tcp::acceptor acceptor(engine.io);
      const tcp::endpoint at = entry.endpoint();
      acceptor.open(at.protocol(), last);
      if (last) continue;
      // Only SO_REUSEADDR: no other process may take the port beside this one.
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      // Dual stack on "::" whatever the system default.
      if (at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.bind(at, last);
      if (last) continue;
      acceptor.listen(asio::socket_base::max_listen_connections, last);
      if (last) continue;
      engine.acceptor = std::move(acceptor);
      return {};
    }
    return last;
  };
  std::error_code failed = bindOn(host);
  // A host without IPv6 still serves on every IPv4 interface.
  if (failed && host == "::" &&
      (failed == std::errc::address_family_not_supported || failed == std::errc::address_not_available)) {
    failed = bindOn("0.0.0.0");
  }
  if (failed) return Fail("listen tcp " + address + ": " + failed.message());
  std::error_code ec;
  const tcp::endpoint bound = engine.acceptor.local_endpoint(ec);
  if (ec) return Fail("listen tcp " + address + ": " + ec.message());
  return static_cast<int>(bound.port());
}

Result<void> HttpEndpoint::Serve() {
  {
    const std::scoped_lock lock(mutex_);
    if (closing_) return {};
    serving_ = true;
  }
  Engine& engine = *engine_;
  engine.accept();
  for (;;) {
    try {
      engine.io.run();
      break;
    } catch (const std::exception& e) {
      // A connection's step failed (no memory, most likely); the others go on.
      engine.deps.console.Line(std::string("HTTP endpoint: ") + e.what());
    }
  }
  {
    const std::scoped_lock lock(mutex_);
    serving_ = false;
  }
  served_.notify_all();
  if (engine.failure) return Fail(*engine.failure);
  return {};
}

bool HttpEndpoint::Close(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  std::unique_lock lock(mutex_);
  closing_ = true;
  if (!serving_) return true;
  Engine& engine = *engine_;
  asio::post(engine.io, [&engine] { engine.shutdown(); });
  // Replies being written get most of the grace; then the serving task is told to stop at once.
  if (served_.wait_until(lock, deadline - grace / 4, [this] { return !serving_; })) return true;
  engine.io.stop();
  return served_.wait_until(lock, deadline, [this] { return !serving_; });
}

}  // namespace kelvaro::server::http

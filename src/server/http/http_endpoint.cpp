#include "server/http/http_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "common/time/local_time.h"
#include "common/text/printable.h"
#include "server/http/request_log.h"

namespace kelvaro::server::http {
namespace {

using Clock = std::chrono::steady_clock;

// What one request may hold; beyond each, the request is refused and not read further.
constexpr size_t kMaxRequestLine = 8 * 1024;
constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr uint64_t kMaxRequestBody = 64 * 1024;
// The memory of one connection (the library's pool): a request line and header block within the
// limits must fit, with the reply's headers. Touched only as far as a client fills it.
constexpr size_t kConnectionMemory = 96 * 1024;
// The longest the serving task sleeps when nothing happens, so that the log's count of a busy
// second is told soon after it ends.
constexpr std::chrono::milliseconds kLongestSleep{1000};

// "127.0.0.1" for an IPv4 client of the dual-stack listener ("::ffff:127.0.0.1").
std::string clientAddress(const sockaddr* address) {
  if (address == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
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

// The path of a request target with its %XX escapes decoded ("+" stays: it is no space in a path).
std::string decodePath(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  path.resize(MHD_http_unescape(path.data()));
  return path;
}

// Where a connection is in its exchange.
enum class Phase {
  kWaiting,    // for the line of its (next) request
  kReading,    // the rest of a request
  kAnswering,  // a reply is queued and being written
  kDropped,    // closed by the serving task; the library has yet to notice
};

// The request a connection is on; one at a time, as the library reads them in turn.
struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded, without the query
  bool started = false;  // the route's side has seen the head
  uint64_t bodyBytes = 0;
  int status = 0;
  bool logged = false;   // its request-log line is due once the reply is sent
  std::string duration;  // of the chain, "-" for a refusal
  // The query as sent, without its "?"; empty when there is none.
  std::string_view Query() const {
    const size_t mark = target.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
  }
};

// One connection as the serving task sees it; made and ended with the library's notices.
struct Connection {
  MHD_Connection* handle = nullptr;
  int fd = -1;
  std::string client;
  Phase phase = Phase::kWaiting;
  Clock::time_point since;  // of the phase
  Request request;
  std::list<Connection>::iterator place;
};

// Owns the listening socket until the library takes it.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// A listening TCP socket on `host`:`port`, dual stack for "::"; an errno value on failure.
std::pair<int, int> listenOn(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); failed != 0) {
    return {-1, failed == EAI_SYSTEM ? errno : EADDRNOTAVAIL};
  }
  int last = EADDRNOTAVAIL;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Socket socket{::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol)};
    if (socket.fd < 0) {
      last = errno;
      continue;
    }
    const int yes = 1;
    const int no = 0;
    // Only SO_REUSEADDR: no other process may take the port beside this one.
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Dual stack on "::" whatever the system default.
    if (entry->ai_family == AF_INET6) ::setsockopt(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(socket.fd, entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(socket.fd, SOMAXCONN) != 0) {
      last = errno;
      continue;
    }
    ::freeaddrinfo(found);
    return {socket.Release(), 0};
  }
  ::freeaddrinfo(found);
  return {-1, last};
}

}  // namespace

struct HttpEndpoint::Engine {
  struct Route {
    RouteHandler handler;
    bool answersHead = false;
  };

  Engine(const EndpointDeps& d, const EndpointLimits& l) : deps(d), limits(l) {}
  ~Engine() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // --- The chain of a request whose head was read. ---

  // echoRequestLine: the method and the decoded path, on standard error and in the process log (both
  // escape what the client sent).
  void echoRequestLine(const Request& req) {
    const std::string line = LoggedText(req.method) + " " + LoggedText(req.path);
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

  // The reply to a request read whole, with the status, type, body and location it sends.
  struct Reply {
    int status = 200;
    std::string contentType;
    std::string location;
    std::string body;
  };
  Reply answer(Request& req) {
    Reply reply;
    // The one redirect of the router: GET /version/ goes to /version before any handler runs.
    if (req.method == "GET" && req.path == "/version/") {
      const std::string_view query = req.Query();
      reply.status = 301;
      reply.location = query.empty() ? std::string("/version") : "/version?" + std::string(query);
      return reply;
    }
    req.logged = admitToLog();
    if (req.logged) echoRequestLine(req);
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
    return reply;
  }

  // --- The request log. ---

  // Whether the request that comes now is logged; first tells the count of a busy second that is over.
  bool admitToLog() {
    const auto now = Clock::now();
    tellUnlogged(now);
    return budget.Admit(now);
  }

  void tellUnlogged(Clock::time_point now) {
    const uint64_t unlogged = budget.TakeUnlogged(now);
    if (unlogged == 0) return;
    const std::string line = UnloggedLine(unlogged);
    deps.console.Line(line);
    deps.log.Write(line);
    deps.requestLog.Write(logTime() + " | " + line + "\n");
  }

  static std::string logTime() { return FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d - %H:%M:%S"); }

  // One line of the request log, after the reply was sent.
  void logRequest(const Connection& connection) {
    const Request& req = connection.request;
    std::string target = req.path;
    if (const std::string_view query = req.Query(); !query.empty()) target += "?" + std::string(query);
    deps.requestLog.Write(logTime() + " | " + std::to_string(req.status) + " | " + req.duration + " | " +
                          connection.client + " | " + LoggedText(req.method) + " \"" + LoggedText(target) + "\"\n");
  }

  // --- The library's callbacks, all on the serving task. ---

  static Connection* connectionOf(MHD_Connection* handle) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  static void notifyConnection(void* self, MHD_Connection* handle, void** socketContext,
                               MHD_ConnectionNotificationCode code) {
    auto& engine = *static_cast<Engine*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      Connection& connection = engine.connections.emplace_back();
      connection.place = std::prev(engine.connections.end());
      connection.handle = handle;
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_CONNECTION_FD);
      connection.fd = fd == nullptr ? -1 : fd->connect_fd;
      const MHD_ConnectionInfo* address = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      connection.client = clientAddress(address == nullptr ? nullptr : address->client_addr);
      connection.since = Clock::now();
      // Closed at once while the endpoint stops.
      if (engine.stopping) engine.drop(connection);
      *socketContext = &connection;
      return;
    }
    if (auto* connection = static_cast<Connection*>(*socketContext); connection != nullptr) {
      engine.connections.erase(connection->place);
    }
    *socketContext = nullptr;
  }

  // The request line was read: the request's deadline runs from now.
  static void* requestLine(void*, const char* uri, MHD_Connection* handle) {
    Connection* connection = connectionOf(handle);
    if (connection == nullptr) return nullptr;
    connection->request = Request{};
    connection->request.target = uri;
    connection->request.path = decodePath(connection->request.target);
    if (connection->phase != Phase::kDropped) {
      connection->phase = Phase::kReading;
      connection->since = Clock::now();
    }
    return connection;
  }

  static MHD_Result access(void* self, MHD_Connection* handle, const char*, const char* method, const char* version,
                           const char*, size_t* uploadSize, void** requestContext) {
    auto& engine = *static_cast<Engine*>(self);
    auto* connection = static_cast<Connection*>(*requestContext);
    if (connection == nullptr) return MHD_NO;
    Request& req = connection->request;
    if (!req.started) {
      req.started = true;
      req.method = method;
      if (const int status = engine.refusal(handle, req, version); status != 0) return engine.refuse(*connection, status);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // The body is read and dropped.
      req.bodyBytes += *uploadSize;
      *uploadSize = 0;
      if (req.bodyBytes > kMaxRequestBody) return engine.refuse(*connection, 413);
      return MHD_YES;
    }
    const auto chainStart = Clock::now();
    Reply reply = engine.answer(req);
    req.duration = formatDuration(Clock::now() - chainStart);
    return engine.queue(*connection, reply);
  }

  // The status that refuses a request whose head was just read, or 0.
  int refusal(MHD_Connection* handle, const Request& req, const char* version) const {
    if (req.method.size() + req.target.size() + std::strlen(version) + 2 > kMaxRequestLine) return 414;
    const MHD_ConnectionInfo* header = MHD_get_connection_info(handle, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (header != nullptr && header->header_size > kMaxHeaderBlock) return 431;
    if (MHD_lookup_connection_value(handle, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) return 501;
    // Two different lengths make the end of the request unknown.
    if (lengthsDisagree(handle)) return 400;
    // The library has checked that a length is a number.
    if (const char* length = MHD_lookup_connection_value(handle, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        length != nullptr && (std::strlen(length) > 18 || std::strtoull(length, nullptr, 10) > kMaxRequestBody)) {
      return 413;
    }
    return 0;
  }

  static bool lengthsDisagree(MHD_Connection* handle) {
    struct Seen {
      std::optional<std::string> first;
      bool differ = false;
    } seen;
    MHD_get_connection_values(
        handle, MHD_HEADER_KIND,
        [](void* context, MHD_ValueKind, const char* name, const char* value) {
          auto& lengths = *static_cast<Seen*>(context);
          if (::strcasecmp(name, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0) return MHD_YES;
          const std::string text = value == nullptr ? "" : value;
          if (!lengths.first) lengths.first = text;
          lengths.differ = lengths.differ || *lengths.first != text;
          return MHD_YES;
        },
        &seen);
    return seen.differ;
  }

  MHD_Result refuse(Connection& connection, int status) {
    connection.request.logged = admitToLog();
    connection.request.duration = "-";
    Reply reply;
    reply.status = status;
    return queue(connection, reply, true);
  }

  MHD_Result queue(Connection& connection, const Reply& reply, bool close = false) {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (!reply.contentType.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    if (!reply.location.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, reply.location.c_str());
    if (close || stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection.handle, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) {
      connection.request.status = reply.status;
      if (connection.phase != Phase::kDropped) connection.phase = Phase::kAnswering;
    }
    return queued;
  }

  static void completed(void* self, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode code) {
    auto& engine = *static_cast<Engine*>(self);
    auto* connection = static_cast<Connection*>(*requestContext);
    *requestContext = nullptr;
    if (connection == nullptr) return;
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && connection->request.logged) engine.logRequest(*connection);
    connection->request = Request{};
    if (connection->phase != Phase::kDropped) {
      connection->phase = Phase::kWaiting;
      connection->since = Clock::now();
    }
  }

  // --- The deadlines, on the serving task between two turns of the library. ---

  // Ends the connection: the library sees its end at its next turn and lets it go.
  void drop(Connection& connection) {
    connection.phase = Phase::kDropped;
    if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
  }

  // Closes the connections past their deadline; the time until the next deadline.
  Clock::duration enforceDeadlines(Clock::time_point now) {
    Clock::duration next = kLongestSleep;
    for (Connection& connection : connections) {
      Clock::duration limit{};
      if (connection.phase == Phase::kWaiting) {
        limit = limits.idleTimeout;
      } else if (connection.phase == Phase::kReading) {
        limit = limits.requestDeadline;
      } else {
        continue;
      }
      const Clock::duration left = connection.since + limit - now;
      if (left > Clock::duration::zero()) {
        next = std::min(next, left);
        continue;
      }
      if (connection.phase == Phase::kReading) {
        // Best effort: a client that is merely slow learns why; the socket never blocks here, and
        // the library writes nothing to a connection whose request it is still reading.
        static constexpr std::string_view kTimeout =
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] const ssize_t sent =
            ::send(connection.fd, kTimeout.data(), kTimeout.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (admitToLog()) {
          connection.request.status = 408;
          connection.request.duration = "-";
          if (connection.request.method.empty()) connection.request.method = "-";
          logRequest(connection);
        }
      }
      drop(connection);
    }
    return next;
  }

  // --- The serving loop. ---

  // Turns of the library until Close(); then the replies being written are let finish.
  void serve() {
    const MHD_DaemonInfo* epoll = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const int epollFd = epoll == nullptr ? -1 : epoll->epoll_fd;
    bool quiesced = false;
    for (;;) {
      const auto now = Clock::now();
      if (closeAsked.load() && !quiesced) {
        quiesced = true;
        stopping = true;
        if (const MHD_socket listener = MHD_quiesce_daemon(daemon); listener != MHD_INVALID_SOCKET) ::close(listener);
        for (Connection& connection : connections) {
          if (connection.phase != Phase::kAnswering) drop(connection);
        }
      }
      if (quiesced) {
        const bool answering = std::any_of(connections.begin(), connections.end(),
                                           [](const Connection& c) { return c.phase == Phase::kAnswering; });
        if (!answering || abandon.load()) return;
      }
      Clock::duration sleep = enforceDeadlines(now);
      tellUnlogged(now);
      MHD_UNSIGNED_LONG_LONG libraryWait = 0;
      if (MHD_get_timeout(daemon, &libraryWait) == MHD_YES) {
        sleep = std::min<Clock::duration>(sleep, std::chrono::milliseconds(libraryWait));
      }
      const auto sleepMs = std::chrono::ceil<std::chrono::milliseconds>(sleep).count();
      pollfd fds[2] = {{epollFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, quiesced ? std::min<long>(sleepMs, 50) : sleepMs) < 0 && errno != EINTR) {
        failure = std::string("poll: ") + std::strerror(errno);
        return;
      }
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
      }
      if (MHD_run(daemon) != MHD_YES) {
        failure = "the HTTP library stopped serving";
        return;
      }
    }
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  EndpointDeps deps;
  const EndpointLimits limits;
  std::map<std::string, Route, std::less<>> routes;  // written only before serving
  MHD_Daemon* daemon = nullptr;
  int wakeFd = -1;
  std::atomic<bool> closeAsked{false};
  // The replies still being written are given up.
  std::atomic<bool> abandon{false};
  // Below: the serving task's alone.
  std::list<Connection> connections;
  RequestLogBudget budget;
  bool stopping = false;
  std::optional<std::string> failure;  // why serving ended, when not on request
};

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
  auto [fd, error] = listenOn(host, port);
  // A host without IPv6 still serves on every IPv4 interface.
  if (fd < 0 && host == "::" && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL)) {
    std::tie(fd, error) = listenOn("0.0.0.0", port);
  }
  if (fd < 0) return Fail("listen tcp " + address + ": " + std::strerror(error));
  Socket listener{fd};
  Engine& engine = *engine_;
  engine.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (engine.wakeFd < 0) return Fail("listen tcp " + address + ": " + std::strerror(errno));
  const auto seconds = [](std::chrono::milliseconds d) {
    return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(d).count());
  };
  // The library's own timeout only backs up the deadlines: it ends a connection whose reply a
  // client stops reading.
  engine.daemon = MHD_start_daemon(
      MHD_USE_EPOLL, 0, nullptr, nullptr, &Engine::access, &engine, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(engine.limits.maxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(engine.limits.maxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, seconds(engine.limits.idleTimeout + engine.limits.requestDeadline),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &Engine::notifyConnection,
      &engine, MHD_OPTION_URI_LOG_CALLBACK, &Engine::requestLine, &engine, MHD_OPTION_NOTIFY_COMPLETED,
      &Engine::completed, &engine, MHD_OPTION_END);
  if (engine.daemon == nullptr) return Fail("listen tcp " + address + ": the HTTP library cannot serve it");
  // The library closes it from now on.
  listener.Release();
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Fail("listen tcp " + address + ": " + std::strerror(errno));
  }
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

Result<void> HttpEndpoint::Serve() {
  {
    const std::scoped_lock lock(mutex_);
    if (closing_ || engine_->daemon == nullptr) return {};
    serving_ = true;
  }
  Engine& engine = *engine_;
  for (;;) {
    try {
      engine.serve();
      break;
    } catch (const std::exception& e) {
      // A connection's step failed (no memory, most likely); the others go on.
      engine.deps.console.Line(std::string("HTTP endpoint: ") + e.what());
    }
  }
  // Every connection left ends here, and with them the library's notices.
  MHD_stop_daemon(engine.daemon);
  engine.daemon = nullptr;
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
  engine.closeAsked = true;
  engine.wake();
  // Replies being written get most of the grace; then the serving task is told to stop at once.
  if (served_.wait_until(lock, deadline - grace / 4, [this] { return !serving_; })) return true;
  engine.abandon = true;
  engine.wake();
  return served_.wait_until(lock, deadline, [this] { return !serving_; });
}

}  // namespace kelvaro::server::http

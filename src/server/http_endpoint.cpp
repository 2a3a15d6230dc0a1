#include "server/http_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "common/local_time.h"
#include "common/printable.h"

namespace kelvaro::server {
namespace {

// The endpoint answers one small route: a request body larger than this gets 413 and is not read.
constexpr size_t kMaxRequestBody = 64 * 1024;
// Connections held at once, served or waiting for a worker; further clients wait in the system's
// listen queue until one ends. Each connection ends at the library's read and keep-alive limits.
constexpr size_t kMaxConnections = 64;

// The library's worker pool, with the number of connections it holds bounded: the accept loop
// waits here while kMaxConnections are held.
class boundedTaskQueue final : public httplib::TaskQueue {
 public:
  boundedTaskQueue(size_t workers, size_t limit) : pool_(workers), limit_(limit) {}

  void enqueue(std::function<void()> task) override {
    {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [this] { return held_ < limit_; });
      ++held_;
    }
    pool_.enqueue([this, task = std::move(task)] {
      struct Release {
        boundedTaskQueue& queue;
        ~Release() { queue.release(); }
      } release{*this};
      task();
    });
  }
  void shutdown() override { pool_.shutdown(); }

  // A held connection has ended.
  void release() {
    {
      const std::scoped_lock lock(mutex_);
      --held_;
    }
    freed_.notify_one();
  }

 private:
  httplib::ThreadPool pool_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t held_ = 0;  // guarded by mutex_
};

std::string systemErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The one redirect of the router: GET /version/ goes to /version before any handler runs.
bool isTrailingSlashRedirect(const httplib::Request& req) { return req.method == "GET" && req.path == "/version/"; }

// The raw query of the request target, without its "?"; empty when there is none.
std::string_view rawQuery(const httplib::Request& req) {
  const std::string_view target = req.target;
  const size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// "127.0.0.1" for an IPv4 client of the dual-stack listener ("::ffff:127.0.0.1").
std::string clientAddress(const httplib::Request& req) {
  constexpr std::string_view kMappedPrefix = "::ffff:";
  std::string_view address = req.remote_addr;
  if (address.starts_with(kMappedPrefix) && address.find('.') != std::string_view::npos) {
    address.remove_prefix(kMappedPrefix.size());
  }
  return std::string(address);
}

std::string formatDuration(std::chrono::steady_clock::duration d) {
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

// When the request on this worker passed the start of the chain; none for a request refused while
// it was read (those never reach the router).
thread_local std::optional<std::chrono::steady_clock::time_point> t_requestStart;

}  // namespace

struct HttpEndpoint::Router {
  explicit Router(const EndpointDeps& d) : deps(d) {}

  // echoRequestLine: the method and the decoded path, on standard error and in the process log.
  void echoRequestLine(const httplib::Request& req) {
    const std::string line = PrintableText(req.method) + " " + PrintableText(req.path);
    deps.console.Line(line);
    deps.log.Write(line);
  }

  // The crash report: on standard error, and to the error tracker without waiting for delivery.
  void recover(const httplib::Request& req, std::exception_ptr crash) {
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

  void logRequest(const httplib::Request& req, const httplib::Response& res) {
    std::string duration = "-";
    if (t_requestStart) duration = formatDuration(std::chrono::steady_clock::now() - *t_requestStart);
    t_requestStart.reset();
    std::string path = PrintableText(req.path);
    if (const std::string_view query = rawQuery(req); !query.empty()) path += "?" + PrintableText(query);
    const std::string line = FormatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d - %H:%M:%S") + " | " +
                             std::to_string(res.status) + " | " + duration + " | " + clientAddress(req) + " | " +
                             PrintableText(req.method) + " \"" + path + "\"\n";
    const std::scoped_lock lock(requestLogMutex);
    deps.requestLog.Write(line);
  }

  EndpointDeps deps;
  httplib::Server server;
  std::set<std::string, std::less<>> headPaths;  // written only before serving
  std::mutex requestLogMutex;
};

HttpEndpoint::HttpEndpoint(const EndpointDeps& deps) : router_(std::make_unique<Router>(deps)) {
  httplib::Server& server = router_->server;
  Router& router = *router_;

  server.set_payload_max_length(kMaxRequestBody);
  server.new_task_queue = [] { return new boundedTaskQueue(CPPHTTPLIB_THREAD_POOL_COUNT, kMaxConnections); };

  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second process take the port.
  server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Dual stack on "::" whatever the system default; an IPv4 socket refuses this harmlessly.
    const int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });

  server.set_pre_routing_handler([&router](const httplib::Request& req, httplib::Response& res) {
    if (isTrailingSlashRedirect(req)) {
      const std::string_view query = rawQuery(req);
      res.set_redirect(query.empty() ? std::string("/version") : "/version?" + std::string(query), 301);
      return httplib::Server::HandlerResponse::Handled;
    }
    t_requestStart = std::chrono::steady_clock::now();
    router.echoRequestLine(req);
    // The library would serve HEAD from every GET route: only those that ask for it answer.
    if (req.method == "HEAD" && !router.headPaths.contains(req.path)) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content("404 page not found", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }));

  // A crash anywhere in the chain: reported, and the request goes on with what was set (200 when
  // no status was).
  server.set_exception_handler([&router](const httplib::Request& req, httplib::Response&, std::exception_ptr crash) {
    router.recover(req, crash);
  });

  server.set_logger([&router](const httplib::Request& req, const httplib::Response& res) {
    if (!isTrailingSlashRedirect(req)) router.logRequest(req, res);
  });
}

HttpEndpoint::~HttpEndpoint() = default;

void HttpEndpoint::Get(const std::string& path, RouteHandler handler, AnswerHead head) {
  Router& router = *router_;
  if (head == AnswerHead::kYes) router.headPaths.insert(path);
  // The pattern is a regular expression: match the path literally.
  std::string pattern;
  for (const char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  router_->server.Get(pattern, [&router, handler = std::move(handler)](const httplib::Request& req,
                                                                       httplib::Response& res) {
    RouteReply reply;
    try {
      handler(reply);
    } catch (...) {
      router.recover(req, std::current_exception());
    }
    res.status = reply.status != 0 ? reply.status : 200;
    if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType);
  });
}

Result<int> HttpEndpoint::Listen(const std::string& host, int64_t port) {
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(port);
  if (port < 0 || port > 65535) return Fail("listen tcp " + address + ": invalid port");
  httplib::Server& server = router_->server;
  const auto bindOn = [&server, port](const std::string& on) {
    errno = 0;
    if (port == 0) return server.bind_to_any_port(on);
    return server.bind_to_port(on, static_cast<int>(port)) ? static_cast<int>(port) : -1;
  };
  int bound = bindOn(host);
  // A host without IPv6 still serves on every IPv4 interface.
  if (bound < 0 && host == "::" && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) bound = bindOn("0.0.0.0");
  if (bound < 0) {
    const int error = errno;
    return Fail("listen tcp " + address + ": " + (error != 0 ? systemErrorText(error) : std::string("cannot bind")));
  }
  return bound;
}

Result<void> HttpEndpoint::Serve() {
  {
    const std::scoped_lock lock(mutex_);
    if (closing_) return {};
    serving_ = true;
  }
  errno = 0;
  const bool closedOnRequest = router_->server.listen_after_bind();
  const int error = errno;
  {
    const std::scoped_lock lock(mutex_);
    serving_ = false;
  }
  served_.notify_all();
  if (closedOnRequest) return {};
  return Fail("accept: " + (error != 0 ? systemErrorText(error) : std::string("the listener failed")));
}

bool HttpEndpoint::Close(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(mutex_);
  closing_ = true;
  if (!serving_) return true;
  // A stop before the accept loop runs would be lost: wait until it runs (or has ended).
  while (serving_ && !router_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (serving_) router_->server.stop();
  return served_.wait_until(lock, deadline, [this] { return !serving_; });
}

}  // namespace kelvaro::server

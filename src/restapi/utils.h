#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/peer.h"
#include "common/process_log.h"

namespace kelvaro::restapi {

// The whole exchange of one request, redirects included, must end within this limit.
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr long kMaxRedirects = 10;

// "content-type" -> "Content-Type": each word capitalised, the rest lower case. A name holding a
// character that cannot stand in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header table: canonical names in first-seen order, each with its values in order.
class Headers {
 public:
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // Makes `value` the only value of `name`.
  void Set(std::string_view name, std::string value);
  // The values of `name` (any case), or null.
  const std::vector<std::string>* Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// What a client shows of itself in a TLS handshake, and whom it trusts, for one request. Paths of
// PEM files; every one may be empty.
struct TlsFiles {
  std::filesystem::path caFile;    // the authorities to trust in place of the client's (empty: the client's)
  std::filesystem::path certFile;  // the client certificate to present (empty: none)
  std::filesystem::path keyFile;   // its private key, unencrypted (empty: in certFile, when one is given)
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Whose service it is, for the timing of requests by peer; kNone is not measured.
  Peer peer = Peer::kNone;
  // Straight to the URL's host: no proxy from the environment, and a redirect is the reply.
  bool direct = false;
  // The time limit of this exchange in place of the client's, for peers that must answer well
  // within a period of their own (etcd, within a lease); none: the client's limit.
  std::optional<std::chrono::milliseconds> timeout;
  // The largest reply body taken for this request, below the layer's own kMaxReplyBody; none: that.
  std::optional<size_t> maxReplyBody;
  // For https: the trust and client identity of this request alone; nothing set: the client's trust.
  TlsFiles tls;
};

// Builds a request after checking that `url` parses as an absolute URL; the error is the parser's.
[[nodiscard]] Result<Request> NewRequest(std::string method, std::string url,
                                         std::optional<std::string> body = std::nullopt);

struct Reply {
  int status = 0;
  std::string statusText;  // "200 OK": the code, a space and the reason phrase
  Headers headers;
  std::string body;
};

// `request` as every REST call sends it: Accept and Content-Type "application/json" appended after
// any values the caller set, and Cache-Control "no-store" in place of any the caller set.
[[nodiscard]] Request WithDefaultHeaders(Request request);

// Percent-encodes `segment` so that it stays one path segment ("../x" becomes "..%2Fx").
std::string PathEscape(std::string_view segment);

// Told of every exchange of a RestClient when it ends, so that the service can time its requests
// by peer without the REST layer knowing where the figures go. Called from every task that sends, at
// once: implementations must be thread-safe and quick.
class IRequestObserver {
 public:
  virtual ~IRequestObserver() = default;
  // One exchange with `peer` (kNone included) took `duration`: from the start of the request to its
  // reply, redirects included, or to the error that ended it.
  virtual void RequestFinished(Peer peer, std::chrono::nanoseconds duration) = 0;
};

// The largest reply body the layer takes, counted after decompression; a longer one is refused.
inline constexpr size_t kMaxReplyBody = size_t{32} << 20;

// The one path of every outbound REST call. Each request gets a new connection (no reuse), the time
// limit, at most 10 redirects (to http or https only, never from https down to http) and proxies from
// the standard environment variables. What the client keeps between requests only saves work: the
// parsed trust store, TLS sessions to resume (the server's certificate was verified when a session
// began, and a server without the session gets a full handshake) and name lookups for a minute.
// Safe to use from several tasks at once.
class RestClient {
 public:
  // `caFile`: the certificates of the authorities to trust, as PEM; empty for the system's store.
  // `observer`, when given, is told how long each exchange took, by its peer; it must outlive the client.
  explicit RestClient(ProcessLog& log, std::chrono::milliseconds timeout = kRequestTimeout,
                      std::filesystem::path caFile = {}, IRequestObserver* observer = nullptr);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends `request` with the default headers of WithDefaultHeaders, and returns the reply body when
  // the status is 200. Any other status is an error whose text is the reply body, or "HTTP " and the
  // status text ("HTTP 503 Service Unavailable") when the body is empty; transport errors are
  // returned unchanged, and so are the errors of Send for a refused redirect or an oversized body.
  [[nodiscard]] Result<std::string> DoRequest(const Request& request) const;
  // The same, also writing the request as sent and the reply to the process log (credentials left out).
  [[nodiscard]] Result<std::string> DoRequestAndLog(const Request& request) const;

  // The time limit of every request that does not set its own.
  std::chrono::milliseconds Timeout() const { return timeout_; }

  // The transport alone: sends `request` as it is and returns any reply, whatever its status. For
  // peers that are not REST services speaking JSON (the error tracker). A reply body over its cap
  // (kMaxReplyBody or the request's own) is an error that names the cap, found while the body
  // comes and never held whole; a refused redirect is an error too. Each names the request. A TLS
  // handshake that fails or that the server refuses is told as "TLS handshake with HOST:PORT
  // failed: " and the reason.
  [[nodiscard]] Result<Reply> Send(const Request& request) const;

 private:
  struct Transport;

  Result<std::string> doRequest(const Request& request, bool log) const;
  void logRequest(const Request& request) const;
  void logResponse(const Request& request, const Reply& reply) const;

  ProcessLog& log_;
  const std::chrono::milliseconds timeout_;
  const std::filesystem::path caFile_;
  IRequestObserver* const observer_;
  const std::unique_ptr<Transport> transport_;
};

}  // namespace kelvaro::restapi

#include "restapi/utils.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/wire/http_status.h"
#include "common/text/printable.h"

namespace kelvaro::restapi {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(char* text) const { curl_free(text); }
};
// CURL, CURLM and CURLSH are all void: each needs a deleter of its own.
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;
using CurlText = std::unique_ptr<char, CurlDeleter>;

// How long a parsed trust store is kept: a renewed system bundle is picked up within the hour.
constexpr long kCaCacheSeconds = 3600;
// How long a name lookup is kept: the life that resolvers commonly give an answer.
constexpr long kDnsCacheSeconds = 60;
// Kits kept for later requests (see Kit); more are made when more requests run at once, and the
// extra ones are let go afterwards.
constexpr size_t kIdleKits = 4;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool validHeaderNameChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers whose values are credentials and never reach the log.
bool isCredential(std::string_view canonicalName) {
  return canonicalName == "Authorization" || canonicalName == "Proxy-Authorization" ||
         canonicalName == "Cookie" || canonicalName == "Set-Cookie" || canonicalName == "X-Sentry-Auth";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The reply body as it arrives, kept in blocks of at most 1 MiB so that it is never moved while it
// grows: a body refused at the cap has cost no more memory than the cap. A body of one block (every
// common reply) is handed over as it is.
class BodyBlocks {
 public:
  explicit BodyBlocks(size_t cap) : cap_(cap) {}

  // Appends `data`, or returns false when the body would pass the cap.
  bool Append(std::string_view data) {
    if (data.size() > cap_ - size_) return false;
    size_ += data.size();
    while (!data.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        if (blocks_.size() > 1) blocks_.back().reserve(kBlock);
      }
      std::string& block = blocks_.back();
      const size_t n = std::min(data.size(), kBlock - block.size());
      block.append(data.data(), n);
      data.remove_prefix(n);
    }
    return true;
  }

  std::string Take() {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::string body;
    body.reserve(size_);
    for (std::string& block : blocks_) {
      body += block;
      std::string().swap(block);
    }
    return body;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  const size_t cap_;
  std::vector<std::string> blocks_;
  size_t size_ = 0;
};

// One request in flight: the reply of the current hop, and why the transfer was cut short, if it was.
struct Exchange {
  explicit Exchange(size_t cap) : maxBody(cap), body(cap) {}

  CURL* handle = nullptr;
  Reply reply;  // the body goes to `body` until the transfer ends
  const size_t maxBody;
  BodyBlocks body;
  bool bodyTooLarge = false;
  std::string refusedRedirect;  // the error detail when a redirect was refused
};

// The scheme of `url` in lower case, or empty when it does not parse.
std::string schemeOf(CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "";
  const CurlText owned(scheme);
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Redirects go to http or https only, and never from https down to http. Returns the error detail
// for a refused `location` given on the hop to `current`, or empty.
std::string refusedRedirect(const char* current, std::string_view location) {
  const CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return "";
  const std::string from = schemeOf(url.get());
  // Resolved against the current URL, as the redirect itself will be.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";  // not a usable target: libcurl refuses it on its own
  }
  const std::string to = schemeOf(url.get());
  char* target = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &target, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  const CurlText owned(target);
  if (to != "http" && to != "https") return "redirect to \"" + std::string(target) + "\" refused: only http and https are followed";
  if (from == "https" && to == "http") return "redirect from https to \"" + std::string(target) + "\" refused";
  return "";
}

// Collects the reply of the last hop: a new status line starts the header table afresh.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  Reply* reply = &exchange->reply;
  const std::string_view line = trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    reply->headers = Headers();
    const size_t space = line.find(' ');
    const std::string_view rest = space == std::string_view::npos ? "" : trim(line.substr(space + 1));
    const std::string_view code = rest.substr(0, rest.find(' '));
    reply->status = std::atoi(std::string(code).c_str());
    const std::string_view reason = code.size() < rest.size() ? trim(rest.substr(code.size())) : "";
    // A status line that carries no reason phrase (HTTP/2) gets the usual one.
    reply->statusText = std::string(code) + " " + std::string(reason.empty() ? ReasonPhrase(reply->status) : reason);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view value = trim(line.substr(colon + 1));
    // A final reply that announces a body over the cap is refused before any of it comes.
    if (reply->status / 100 != 3 && reply->status / 100 != 1 &&
        CanonicalHeaderKey(trim(line.substr(0, colon))) == "Content-Length") {
      uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size() && length > exchange->maxBody) {
        exchange->bodyTooLarge = true;
        return 0;
      }
    }
    if (reply->status / 100 == 3 && CanonicalHeaderKey(trim(line.substr(0, colon))) == "Location") {
      const char* current = nullptr;
      if (curl_easy_getinfo(exchange->handle, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current != nullptr) {
        exchange->refusedRedirect = refusedRedirect(current, value);
        if (!exchange->refusedRedirect.empty()) return 0;  // ends the transfer before the redirect
      }
    }
    reply->headers.Add(line.substr(0, colon), std::string(value));
  }
  return size * count;
}

// Takes the body as it arrives (decompressed, when the server compressed it), up to the cap.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!exchange->body.Append(std::string_view(data, n))) {
    exchange->bodyTooLarge = true;
    return 0;  // ends the transfer
  }
  return n;
}

// "4 MiB", or the bytes when the cap is no whole number of MiB.
std::string capText(size_t cap) {
  return cap % (size_t{1} << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes";
}

// Whether `rc` (with libcurl's `detail`) is a TLS handshake that failed on either side. A server
// that refuses the client certificate after a TLS 1.3 handshake is heard only at the first read or
// write, as an alert, and a peer that hangs up there shows as a failed getpeername().
bool handshakeFailed(CURLcode rc, std::string_view detail) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return detail.find(" alert ") != std::string_view::npos || detail.find("getpeername") != std::string_view::npos;
    default:
      return false;
  }
}

// "HOST:PORT" of `url`, the port given or the scheme's; the URL itself when it does not parse.
std::string hostAndPort(const std::string& url) {
  const CurlUrl parsed(curl_url());
  char* host = nullptr;
  char* port = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return WithoutUrlCredentials(url);
  }
  const CurlText ownedHost(host);
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return host;
  const CurlText ownedPort(port);
  return std::string(host) + ":" + port;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return validHeaderNameChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string value) {
  const std::string key = CanonicalHeaderKey(name);
  for (auto& [existing, values] : entries_) {
    if (existing == key) {
      values.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(key, std::vector<std::string>{std::move(value)});
}

void Headers::Set(std::string_view name, std::string value) {
  const std::string key = CanonicalHeaderKey(name);
  for (auto& [existing, values] : entries_) {
    if (existing == key) {
      values = {std::move(value)};
      return;
    }
  }
  entries_.emplace_back(key, std::vector<std::string>{std::move(value)});
}

const std::vector<std::string>* Headers::Get(std::string_view name) const {
  const std::string key = CanonicalHeaderKey(name);
  for (const auto& [existing, values] : entries_) {
    if (::strcasecmp(existing.c_str(), key.c_str()) == 0) return &values;
  }
  return nullptr;
}

Result<Request> NewRequest(std::string method, std::string url, std::optional<std::string> body) {
  initCurlOnce();
  const CurlUrl parsed(curl_url());
  if (!parsed) return Fail("parse \"" + WithoutUrlCredentials(url) + "\": out of memory");
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse \"" + WithoutUrlCredentials(url) + "\": " + curl_url_strerror(rc));
  }
  Request request{std::move(method), std::move(url), {}, std::move(body), Peer::kNone};
  return request;
}

Request WithDefaultHeaders(Request request) {
  // Appended, so that a value the caller set stays in front; the cache rule replaces.
  request.headers.Add("Accept", "application/json");
  request.headers.Add("Content-Type", "application/json");
  request.headers.Set("Cache-Control", "no-store");
  return request;
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// What a request borrows from the client for its transfer and gives back: a multi handle, which
// keeps the parsed trust store, and a share, which keeps TLS sessions and name lookups. Requests
// that run at once each have a kit of their own, so a kit's caches need no locks, and the TLS
// library's objects in them pass from one task to another only through the client's lock.
struct Kit {
  CurlShare share;  // outlives the multi handle whose transfers used it
  CurlMulti multi;
};

}  // namespace

struct RestClient::Transport {
  Transport() { initCurlOnce(); }

  Kit Borrow() {
    {
      std::scoped_lock guard(idleLock);
      if (!idle.empty()) {
        Kit kit = std::move(idle.back());
        idle.pop_back();
        return kit;
      }
    }
    Kit kit{CurlShare(curl_share_init()), CurlMulti(curl_multi_init())};
    if (kit.share) {
      curl_share_setopt(kit.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(kit.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return kit;
  }
  void GiveBack(Kit kit) {
    std::scoped_lock guard(idleLock);
    if (idle.size() < kIdleKits) idle.push_back(std::move(kit));
  }

  // Runs the transfer of `easy` to its end on `multi`, in the calling task.
  static CURLcode Perform(CURLM* multi, CURL* easy, std::string& detail) {
    if (const CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      detail = curl_multi_strerror(rc);
      return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
      CURLMcode rc = curl_multi_perform(multi, &running);
      // The wait ends early when a socket is ready or one of libcurl's own timers (the time limit
      // among them) is due.
      if (rc == CURLM_OK && running > 0) rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (rc != CURLM_OK) {
        detail = curl_multi_strerror(rc);
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    return result;
  }

  std::mutex idleLock;
  std::vector<Kit> idle;  // guarded by idleLock
};

RestClient::RestClient(ProcessLog& log, std::chrono::milliseconds timeout, std::filesystem::path caFile,
                       IRequestObserver* observer)
    : log_(log), timeout_(timeout), caFile_(std::move(caFile)), observer_(observer),
      transport_(std::make_unique<Transport>()) {}

RestClient::~RestClient() = default;

Result<std::string> RestClient::DoRequest(const Request& request) const { return doRequest(request, false); }

Result<std::string> RestClient::DoRequestAndLog(const Request& request) const { return doRequest(request, true); }

Result<std::string> RestClient::doRequest(const Request& request, bool log) const {
  const Request sent = WithDefaultHeaders(request);
  if (log) logRequest(sent);
  auto reply = Send(sent);
  if (!reply) return std::unexpected(reply.error());
  if (log) logResponse(sent, *reply);
  // Only 200 is success; the status code itself is part of the error only when there is no body.
  if (reply->status != 200) {
    if (reply->body.empty()) return Fail("HTTP " + std::string(trim(reply->statusText)));
    // The peer's text as it came: the log and the console escape it where it becomes a line, while a
    // notice shows it whole.
    return Fail(reply->body);
  }
  return std::move(reply->body);
}

Result<Reply> RestClient::Send(const Request& request) const {
  Kit kit = transport_->Borrow();
  CurlHandle curl(curl_easy_init());
  if (!curl || !kit.multi || !kit.share) return Fail("cannot create an HTTP client");
  CURL* h = curl.get();

  CurlList headerList;
  for (const auto& [name, values] : request.headers.Entries()) {
    for (const std::string& value : values) {
      // "Name;" is how libcurl sends a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
      if (!grown) return Fail("cannot build the request headers");
      (void)headerList.release();
      headerList.reset(grown);
    }
  }
  // Never wait for a "100 Continue" before sending a body.
  if (curl_slist* grown = curl_slist_append(headerList.get(), "Expect:")) {
    (void)headerList.release();
    headerList.reset(grown);
  }

  char errorBuffer[CURL_ERROR_SIZE] = {};
  Exchange exchange(std::min(request.maxReplyBody.value_or(kMaxReplyBody), kMaxReplyBody));
  exchange.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(timeout_).count()));
  if (request.direct) {
    // An empty proxy overrides the environment's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SHARE, kit.share.get());
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
  // The trust store comes from one file (the system's bundle unless the client was given another),
  // with no certificate folder beside it: libcurl keeps a parsed store only when it comes from a
  // file alone. The system's folder and bundle hold the same authorities.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  const std::filesystem::path& caFile = request.tls.caFile.empty() ? caFile_ : request.tls.caFile;
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  // A client certificate is part of what a resumed TLS session must match, so sessions made with
  // one identity are never offered with another.
  if (!request.tls.certFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, request.tls.certFile.c_str());
  if (!request.tls.keyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, request.tls.keyFile.c_str());
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // A plain POST, so that a 301/302/303 redirect is followed with GET.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "HEAD") {
    // The headers alone: no body follows them, whatever their Content-Length says.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  std::string multiError;
  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = Transport::Perform(kit.multi.get(), h, multiError);
  if (observer_ != nullptr) observer_->RequestFinished(request.peer, std::chrono::steady_clock::now() - started);
  curl.reset();  // the easy handle lets go of the share before another request may take it
  transport_->GiveBack(std::move(kit));
  if (rc != CURLE_OK) {
    std::string detail;
    if (exchange.bodyTooLarge) {
      detail = "reply body exceeds " + capText(exchange.maxBody);
    } else if (!exchange.refusedRedirect.empty()) {
      detail = exchange.refusedRedirect;
    } else if (!multiError.empty()) {
      detail = multiError;
    } else {
      detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
      if (handshakeFailed(rc, detail)) detail = "TLS handshake with " + hostAndPort(request.url) + " failed: " + detail;
    }
    return Fail(request.method + " \"" + WithoutUrlCredentials(request.url) + "\": " + detail);
  }
  exchange.reply.body = exchange.body.Take();
  return std::move(exchange.reply);
}

void RestClient::logRequest(const Request& request) const {
  log_.Write("-----> " + request.method + " " + WithoutUrlCredentials(request.url));
  for (const auto& [name, values] : request.headers.Entries()) {
    if (isCredential(name) || values.empty()) continue;
    log_.Write(name + ": " + values.front());
  }
  // The body is shown inside one extra pair of braces.
  if (request.body) log_.Write("{" + *request.body + "}");
}

void RestClient::logResponse(const Request& request, const Reply& reply) const {
  // What the peer sent cannot forge log lines: the log escapes its control characters.
  log_.Write("<----- " + reply.statusText + " " + WithoutUrlCredentials(request.url));
  for (const auto& [name, values] : reply.headers.Entries()) {
    if (isCredential(name) || values.empty()) continue;
    log_.Write(name + ": " + values.front());
  }
  log_.Write(reply.body);
}

}  // namespace kelvaro::restapi

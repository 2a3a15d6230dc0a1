#include "restapi/utils.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace kelvaro::restapi {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;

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

// The reason phrase for a status line that carries none (HTTP/2).
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Collects the reply of the last hop: a new status line starts the header table afresh.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::string_view line = trim(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {
    reply->headers = Headers();
    const size_t space = line.find(' ');
    const std::string_view rest = space == std::string_view::npos ? "" : trim(line.substr(space + 1));
    const std::string_view code = rest.substr(0, rest.find(' '));
    reply->status = std::atoi(std::string(code).c_str());
    const std::string_view reason = code.size() < rest.size() ? trim(rest.substr(code.size())) : "";
    reply->statusText = std::string(code) + " " + std::string(reason.empty() ? reasonPhrase(reply->status) : reason);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    reply->headers.Add(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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
  if (!parsed) return Fail("parse \"" + url + "\": out of memory");
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  }
  Request request{std::move(method), std::move(url), {}, std::move(body)};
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

RestClient::RestClient(ProcessLog& log, std::chrono::milliseconds timeout, std::filesystem::path caFile)
    : log_(log), timeout_(timeout), caFile_(std::move(caFile)) {
  initCurlOnce();
}

Result<std::string> RestClient::DoRequest(const Request& request) const { return doRequest(request, false); }

Result<std::string> RestClient::DoRequestAndLog(const Request& request) const { return doRequest(request, true); }

Result<std::string> RestClient::doRequest(const Request& request, bool log) const {
  const Request sent = WithDefaultHeaders(request);
  if (log) logRequest(sent);
  auto reply = Send(sent);
  if (!reply) return std::unexpected(reply.error());
  if (log) logResponse(sent, *reply);
  // Only 200 is success; the status code itself is not part of the error.
  if (reply->status != 200) return Fail(reply->body);
  return std::move(reply->body);
}

Result<Reply> RestClient::Send(const Request& request) const {
  const CurlHandle curl(curl_easy_init());
  if (!curl) return Fail("cannot create an HTTP client");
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
  Reply reply;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    // A plain POST, so that a 301/302/303 redirect is followed with GET.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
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

  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
    return Fail(request.method + " \"" + request.url + "\": " + detail);
  }
  return reply;
}

void RestClient::logRequest(const Request& request) const {
  log_.Write("-----> " + request.method + " " + request.url);
  for (const auto& [name, values] : request.headers.Entries()) {
    if (isCredential(name) || values.empty()) continue;
    log_.Write(name + ": " + values.front());
  }
  // The body is shown inside one extra pair of braces.
  if (request.body) log_.Write("{" + *request.body + "}");
}

void RestClient::logResponse(const Request& request, const Reply& reply) const {
  log_.Write("<----- " + reply.statusText + " " + request.url);
  for (const auto& [name, values] : reply.headers.Entries()) {
    if (isCredential(name) || values.empty()) continue;
    log_.Write(name + ": " + values.front());
  }
  log_.Write(reply.body);
}

}  // namespace kelvaro::restapi

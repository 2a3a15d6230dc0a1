/*
 * Turns error messages into Sentry envelopes and posts them from one background thread. Create
 * parses the DSN and tries its URL before it starts the worker. CaptureException encodes an event
 * and queues it, run takes events out in order, and deliver posts each one and logs a failure. The
 * queue, the random generator and delivering_ are shared under mutex_, and changed_ tells the
 * worker of a new event and Flush of a finished delivery.
 */
#include "tracking/sentry_client.h"

#include <algorithm>
#include <cstdio>

#include "common/wire/json.h"
#include "common/time/utc_time.h"

namespace kelvaro::tracking {
namespace {

Result<Dsn> malformed(std::string_view why) { return Fail("invalid error-tracking DSN: " + std::string(why)); }

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Fills from the right, four bits at a time, so leading zeros stay: 31 gives fourteen zeros and
// "1f". The event id needs all 16 digits of each half.
std::string hex64(uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHex[value & 15];
  return out;
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  if (text.empty()) return malformed("empty");
  // A '?' or '#' would turn the rest of the endpoint's path into a query or a fragment once
  // EnvelopeUrl appends to it.
  if (text.find_first_of(" \t\r\n?#") != std::string_view::npos) return malformed("unexpected character");
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return malformed("not of the form scheme://key@host/project");
  dsn.scheme = std::string(text.substr(0, schemeEnd));
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return malformed("unsupported scheme \"" + dsn.scheme + "\" (http or https expected)");
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  const size_t pathStart = rest.find('/');
  const std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);

  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return malformed("missing public key");
  // An old-style "key:secret" keeps only the public key.
  dsn.publicKey = std::string(authority.substr(0, std::min(at, authority.find(':'))));
  if (dsn.publicKey.empty()) return malformed("missing public key");

  const std::string_view hostPort = authority.substr(at + 1);
  size_t portSeparator = std::string_view::npos;
  // The colons inside an IPv6 address do not separate a port, so a bracketed host ends at its ']'
  // and only a ':' right after that starts the port.
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return malformed("unclosed IPv6 address");
    dsn.host = std::string(hostPort.substr(0, close + 1));
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return malformed("unexpected text after the host");
      portSeparator = close + 1;
    }
  } else {
    portSeparator = hostPort.find(':');
    dsn.host = std::string(hostPort.substr(0, portSeparator));
  }
  if (dsn.host.empty() || dsn.host == "[]") return malformed("missing host");
  if (portSeparator != std::string_view::npos) {
    dsn.port = std::string(hostPort.substr(portSeparator + 1));
    // The digit and length checks come first so that std::stoi cannot throw: it gets 99999 at
    // most. "0" and "70000" are refused by the last two tests.
    if (!allDigits(dsn.port) || dsn.port.size() > 5 || std::stoi(dsn.port) == 0 || std::stoi(dsn.port) > 65535) {
      return malformed("invalid port \"" + dsn.port + "\"");
    }
  }

  // The last segment is the project: "/a/b/7" gives the path "/a/b/" and the id "7". A DSN that
  // ends in '/' has no id.
  const size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash + 1 == path.size()) return malformed("missing project id");
  dsn.path = std::string(path.substr(0, lastSlash + 1));
  dsn.projectId = std::string(path.substr(lastSlash + 1));
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path + "api/" + projectId + "/envelope/";
}

Result<std::unique_ptr<SentryClient>> SentryClient::Create(std::string_view dsn, ProcessLog& log,
                                                           std::string_view programVersion, ITaskStarter& tasks,
                                                           std::chrono::milliseconds deliveryTimeout,
                                                           restapi::IRequestObserver* observer) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return std::unexpected(parsed.error());
  // Built only to see whether the URL parses, so that a bad address is refused at the start and
  // not at the first report.
  const auto url = restapi::NewRequest("POST", parsed->EnvelopeUrl());
  if (!url) return Fail("invalid error-tracking DSN: its address does not parse");
  std::unique_ptr<SentryClient> client(new SentryClient(std::move(*parsed), log, programVersion, deliveryTimeout, observer));
  // The worker may use the raw pointer because the destructor joins it before the members go. If
  // the start fails, the client is destroyed here with a worker_ that is not joinable.
  auto worker = tasks.Start([raw = client.get(), stop = client->stop_.get_token()] { raw->run(stop); });
  if (!worker) return std::unexpected(worker.error());
  client->worker_ = std::move(*worker);
  return client;
}

// Members are set in the order of their declaration, so dsn_ must stay declared above envelopeUrl_
// and auth_, which read it.
SentryClient::SentryClient(Dsn dsn, ProcessLog& log, std::string_view programVersion,
                           std::chrono::milliseconds deliveryTimeout, restapi::IRequestObserver* observer)
    : dsn_(std::move(dsn)),
      log_(log),
      rest_(log, deliveryTimeout, {}, observer),
      envelopeUrl_(dsn_.EnvelopeUrl()),
      auth_("Sentry sentry_version=7, sentry_client=kelvaro/" + std::string(programVersion) +
            ", sentry_key=" + dsn_.publicKey),
      random_(std::random_device{}()) {}

SentryClient::~SentryClient() {
  stop_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void SentryClient::CaptureException(std::string_view message) {
  json::OrderedJson exception = json::OrderedJson::object();
  exception["type"] = "error";
  exception["value"] = std::string(message);
  json::OrderedJson document = json::OrderedJson::object();
  std::unique_lock lock(mutex_);
  // A full queue drops the new report without a word and keeps the older ones.
  if (queue_.size() >= kQueueLimit) return;
  // A version-4 UUID without dashes, as the service expects event ids.
  const uint64_t high = (random_() & ~uint64_t{0xF000}) | 0x4000;
  // Sets the top two bits to 10, the UUID variant, so the id's 17th digit is 8, 9, a or b.
  const uint64_t low = (random_() & ~(uint64_t{3} << 62)) | (uint64_t{2} << 62);
  lock.unlock();
  const std::string id = hex64(high) + hex64(low);
  document["event_id"] = id;
  document["timestamp"] = UtcTextMillis(std::chrono::system_clock::now());
  document["platform"] = "native";
  document["level"] = "error";
  document["exception"] = {{"values", json::OrderedJson::array({exception})}};
  std::string encoded = json::Encode(document);
  lock.lock();
  queue_.push_back({id, std::move(encoded)});
  changed_.notify_all();
}

bool SentryClient::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because the worker takes an event out before it sends it;
  // delivering_ covers that time. A failed delivery ends the wait as well.
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !delivering_; });
}

void SentryClient::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [this] { return !queue_.empty(); })) {
    const event next = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, or Flush could see an empty queue while this event is still
    // unsent. The lock is not held during the request, so reports can be queued meanwhile.
    delivering_ = true;
    lock.unlock();
    deliver(next);
    lock.lock();
    delivering_ = false;
    changed_.notify_all();
  }
}

void SentryClient::deliver(const event& e) {
  json::OrderedJson header = json::OrderedJson::object();
  header["event_id"] = e.id;
  // The envelope carries the whole DSN with its key, so the body must stay out of the log.
  header["dsn"] = dsn_.text;
  header["sent_at"] = UtcTextMillis(std::chrono::system_clock::now());
  json::OrderedJson item = json::OrderedJson::object();
  item["type"] = "event";
  // Counts the bytes of the event document alone, without the newline that follows it in the body.
  item["length"] = e.json.size();
  std::string body = json::Encode(header) + "\n" + json::Encode(item) + "\n" + e.json + "\n";

  auto request = restapi::NewRequest("POST", envelopeUrl_, std::move(body));
  if (!request) {
    log_.Write("Failed to deliver an error report - " + request.error().Message());
    return;
  }
  request->headers.Set("Content-Type", "application/x-sentry-envelope");
  request->headers.Set("X-Sentry-Auth", auth_);
  request->peer = Peer::kTracker;
  const auto reply = rest_.Send(*request);
  if (!reply) {
    log_.Write("Failed to deliver an error report - " + reply.error().Message());
  } else if (reply->status < 200 || reply->status > 299) {
    log_.Write("Failed to deliver an error report - status " + std::to_string(reply->status) + ": " +
               reply->body);
  }
}

}  // namespace kelvaro::tracking

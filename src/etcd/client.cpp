#include "etcd/client.h"

#include <utility>

#include "common/printable.h"
#include "etcd/reply.h"
#include "etcd/request.h"
#include "settings/settings.h"

namespace kelvaro::etcd {

Client::Client(const restapi::RestClient& rest, std::vector<std::string> endpoints,
               std::optional<Credentials> credentials, std::chrono::milliseconds requestTimeout,
               restapi::TlsFiles tls)
    : rest_(rest), endpoints_(std::move(endpoints)), credentials_(std::move(credentials)),
      requestTimeout_(requestTimeout), tls_(std::move(tls)) {}

EtcdResult<RangeResult> Client::Range(const RangeRequest& request) {
  return call<RangeResult>("kv/range", EncodeRange(request), DecodeRange);
}

EtcdResult<PutResult> Client::Put(const PutRequest& request) {
  return call<PutResult>("kv/put", EncodePut(request), DecodePut);
}

EtcdResult<DeleteResult> Client::DeleteRange(const DeleteRequest& request) {
  return call<DeleteResult>("kv/deleterange", EncodeDeleteRange(request), DecodeDeleteRange);
}

EtcdResult<TxnResult> Client::Txn(const TxnRequest& request) {
  return call<TxnResult>("kv/txn", EncodeTxn(request), DecodeTxn);
}

EtcdResult<LeaseGrantResult> Client::LeaseGrant(std::chrono::seconds ttl) {
  return call<LeaseGrantResult>("lease/grant", EncodeLeaseGrant(ttl), DecodeLeaseGrant);
}

EtcdResult<LeaseKeepAliveResult> Client::LeaseKeepAliveOnce(int64_t id) {
  auto result = call<LeaseKeepAliveResult>("lease/keepalive", EncodeLeaseId(id), DecodeLeaseKeepAlive);
  if (result && result->id != id) {
    return FailWith(ErrorKind::kMalformed, "etcd reply: result.ID: " + std::to_string(result->id) +
                                               " is not the lease renewed (" + std::to_string(id) + ")");
  }
  return result;
}

EtcdResult<LeaseTimeToLiveResult> Client::LeaseTimeToLive(int64_t id) {
  auto result = call<LeaseTimeToLiveResult>("lease/timetolive", EncodeLeaseId(id), DecodeLeaseTimeToLive);
  // An answer about another lease says nothing of this one.
  if (result && result->id != id) {
    return FailWith(ErrorKind::kMalformed, "etcd reply: ID: " + std::to_string(result->id) + " is not the lease asked about");
  }
  return result;
}

EtcdResult<Header> Client::LeaseRevoke(int64_t id) {
  // etcd 3.4 serves "lease/revoke" and the older "kv/lease/revoke" alike.
  return call<Header>("lease/revoke", EncodeLeaseId(id), DecodeHeaderOnly);
}

EtcdResult<StatusResult> Client::Status() {
  return call<StatusResult>("maintenance/status", "{}", DecodeStatus);
}

std::string Client::CurrentEndpoint() const {
  std::scoped_lock guard(mutex_);
  return endpoints_.empty() ? "" : endpoints_[preferred_];
}

template <class T>
EtcdResult<T> Client::call(std::string_view path, const std::string& body, Decoder<T> decode) {
  auto sent = token();
  if (!sent) return std::unexpected(sent.error());
  auto result = callEndpoints(path, body, *sent, decode);
  // A token expires after a while without use, and a member that restarted forgets it: log in once more.
  if (!result && result.error().Kind() == ErrorKind::kAuthInvalid && credentials_) {
    forgetToken(*sent);
    auto renewed = token();
    if (!renewed) return std::unexpected(renewed.error());
    result = callEndpoints(path, body, *renewed, decode);
  }
  return result;
}

template <class T>
EtcdResult<T> Client::callEndpoints(std::string_view path, const std::string& body, const std::string& token,
                                    Decoder<T> decode) {
  if (endpoints_.empty()) return FailWith(ErrorKind::kUnavailable, "no etcd endpoint is set");
  size_t first = 0;
  {
    std::scoped_lock guard(mutex_);
    first = preferred_;
  }
  std::vector<std::string> failures;
  bool nonsense = false;  // an endpoint answered what cannot be read
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const size_t index = (first + i) % endpoints_.size();
    const std::string& endpoint = endpoints_[index];
    auto request = restapi::NewRequest("POST", endpoint + "/v3/" + std::string(path), body);
    if (!request) {
      failures.push_back(request.error().Message());
      continue;
    }
    request->peer = Peer::kEtcd;
    request->timeout = requestTimeout_;
    // No proxy and no redirect: the login and the leader's writes go to the endpoints given, only.
    request->direct = true;
    request->maxReplyBody = kMaxReplyBytes;
    request->tls = tls_;
    // The same headers as every REST call's; Send alone writes nothing to the process log.
    if (!token.empty()) request->headers.Set("Authorization", token);
    const auto reply = rest_.Send(restapi::WithDefaultHeaders(std::move(*request)));
    if (!reply) {
      failures.push_back(reply.error().Message());
      continue;
    }
    if (reply->status / 100 == 3) {
      const std::vector<std::string>* location = reply->headers.Get("Location");
      failures.push_back(endpoint + ": redirected with HTTP " + reply->statusText + " to \"" +
                         WithoutUrlCredentials(location == nullptr ? "" : location->front()) + "\", not followed");
      continue;
    }
    EtcdResult<T> result = reply->status == 200 ? decode(reply->body) : std::unexpected(DecodeFailure(reply->status, reply->body));
    if (!result && (result.error().Kind() == ErrorKind::kUnavailable || result.error().Kind() == ErrorKind::kMalformed)) {
      nonsense = nonsense || result.error().Kind() == ErrorKind::kMalformed;
      failures.push_back(endpoint + ": " + result.error().Message());
      continue;
    }
    {
      std::scoped_lock guard(mutex_);
      preferred_ = index;
    }
    return result;
  }
  const ErrorKind kind = nonsense ? ErrorKind::kMalformed : ErrorKind::kUnavailable;
  if (failures.size() == 1) return FailWith(kind, failures.front());
  std::string text = "no etcd endpoint answered:";
  for (const std::string& failure : failures) text += " " + failure + ";";
  text.pop_back();
  return FailWith(kind, std::move(text));
}

EtcdResult<std::string> Client::token() {
  if (!credentials_) return std::string();
  {
    std::scoped_lock guard(mutex_);
    if (token_) return *token_;
  }
  auto granted = callEndpoints<std::string>("auth/authenticate",
                                            EncodeAuthenticate(credentials_->user, credentials_->password),
                                            "", DecodeAuthenticate);
  std::string token;
  if (granted) {
    token = std::move(*granted);
  } else if (granted.error().Message().find("authentication is not enabled") == std::string::npos) {
    return std::unexpected(granted.error());
  }
  // With authentication off, calls go without a token until etcd asks for one.
  std::scoped_lock guard(mutex_);
  token_ = token;
  return token;
}

void Client::forgetToken(const std::string& token) {
  std::scoped_lock guard(mutex_);
  // Another task may have logged in again meanwhile: only the token that failed is dropped.
  if (token_ == token) token_.reset();
}

restapi::TlsFiles TlsFilesOf(const settings::Settings& settings) {
  return {settings.EtcdCaFile(), settings.EtcdCertFile(), settings.EtcdKeyFile()};
}

}  // namespace kelvaro::etcd

#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/types.h"
#include "restapi/utils.h"

namespace kelvaro::settings {
class Settings;
}

namespace kelvaro::etcd {

// How long one request to one endpoint may take: well within the shortest lease (2 s), so that a
// silent member leaves time to ask the next one.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{700};
// The largest reply the client takes: far above the pair's memory and keys, far below what would
// strain the service's memory. A larger one is an error, stopped while it comes.
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;

// A user of etcd's own authentication.
struct Credentials {
  std::string user;
  std::string password;
};

// A client of etcd v3 over its JSON gateway (POST /v3/...), through the REST layer; requests are
// timed as Peer::kEtcd and never logged (each failure is returned, and the caller decides what to
// log). Requests go straight to the endpoints: no proxy from the environment, and a redirect is not
// followed (the endpoint's failure names it). Each call goes first to the endpoint that answered
// last, and to the next in turn while endpoints cannot be reached, report the cluster unavailable (no
// leader, timed out), redirect or answer what cannot be read; when none answers, the error names each
// endpoint's failure and is kMalformed when one of them answered nonsense, else kUnavailable.
// Replies over kMaxReplyBytes are failures too. With credentials the client
// authenticates before its first call, sends the token with each, and authenticates once more when
// etcd calls the token invalid or expired. Safe to use from several tasks at once.
class Client {
 public:
  // `endpoints`: client URLs such as "http://10.0.0.1:2379", tried in this order at first; `rest`
  // must outlive the client. `tls`: on https endpoints, the authorities to trust (none: the REST
  // client's) and the client certificate and key to present (none: no certificate).
  Client(const restapi::RestClient& rest, std::vector<std::string> endpoints,
         std::optional<Credentials> credentials = std::nullopt,
         std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout, restapi::TlsFiles tls = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] EtcdResult<RangeResult> Range(const RangeRequest& request);
  [[nodiscard]] EtcdResult<PutResult> Put(const PutRequest& request);
  [[nodiscard]] EtcdResult<DeleteResult> DeleteRange(const DeleteRequest& request);
  [[nodiscard]] EtcdResult<TxnResult> Txn(const TxnRequest& request);

  // A new lease of `ttl` (etcd may grant a longer one: its least is about its election timeout).
  [[nodiscard]] EtcdResult<LeaseGrantResult> LeaseGrant(std::chrono::seconds ttl);
  // Renews lease `id` once. A lease that is gone gives ttl 0, not an error; a reply about another
  // lease is kMalformed.
  [[nodiscard]] EtcdResult<LeaseKeepAliveResult> LeaseKeepAliveOnce(int64_t id);
  // How long lease `id` has left; a ttl below 0 when it is gone (expired, revoked or never granted).
  // An answer about another lease is kMalformed.
  [[nodiscard]] EtcdResult<LeaseTimeToLiveResult> LeaseTimeToLive(int64_t id);
  // Ends lease `id` and deletes its keys; kLeaseNotFound when it was gone already.
  [[nodiscard]] EtcdResult<Header> LeaseRevoke(int64_t id);

  // The state of the member that answers: its version, the cluster's leader and raft term.
  [[nodiscard]] EtcdResult<StatusResult> Status();

  // The endpoint that answered last (the first one before any call).
  std::string CurrentEndpoint() const;

 private:
  template <class T>
  using Decoder = EtcdResult<T> (*)(std::string_view);

  template <class T>
  EtcdResult<T> call(std::string_view path, const std::string& body, Decoder<T> decode);
  template <class T>
  EtcdResult<T> callEndpoints(std::string_view path, const std::string& body, const std::string& token,
                              Decoder<T> decode);
  // The token to send: empty without credentials or when etcd has authentication off.
  EtcdResult<std::string> token();
  void forgetToken(const std::string& token);

  const restapi::RestClient& rest_;
  const std::vector<std::string> endpoints_;
  const std::optional<Credentials> credentials_;
  const std::chrono::milliseconds requestTimeout_;
  const restapi::TlsFiles tls_;

  mutable std::mutex mutex_;
  size_t preferred_ = 0;             // guarded by mutex_: the index of the endpoint that answered last
  std::optional<std::string> token_;  // guarded by mutex_: none until authenticated
};

// What `settings` give the client on https endpoints: ETCD_CA_FILE, ETCD_CERT_FILE and ETCD_KEY_FILE.
restapi::TlsFiles TlsFilesOf(const settings::Settings& settings);

}  // namespace kelvaro::etcd
